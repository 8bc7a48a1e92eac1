# SQLite, the same version on both systems: every target that uses it links ko_sqlite.
#
# Linux: Debian's libsqlite3-dev, its static library (the program runs where no libsqlite3 is
# installed, as its release archive promises), through CMake's FindSQLite3 for the headers.
# Windows: a static library compiled from the amalgamation of that very version, which
# scripts/deps makes from Debian's source package of it into build-deps/sqlite/ (sqlite3.c,
# sqlite3.h, sqlite3ext.h and VERSION, the Debian version it was made from).
#
# The two are built with different options (Debian's are in debian/rules of its source
# package; `PRAGMA compile_options` lists a build's). Where that could show, the program says
# what it wants itself rather than relying on a build's defaults:
# - its pragmas (journal mode, synchronous, secure_delete: on in Debian's build, off here);
# - SQLITE_OPEN_URI if it ever passes a "file:" name (Debian's build takes those by default);
# - double-quoted strings: Debian's takes "text" for a string where no column has that name,
#   this one refuses it; SQLITE_DBCONFIG_DQS_DML and _DDL set to 0 (sqlite3_db_config) on each
#   connection make both refuse it.
# Debian's also has FTS3/4/5, R*Tree and the session extension, and no lookaside memory; this
# one has none of these extensions, and lookaside.
# On Windows the default VFS ("win32") takes a full path of at most MAX_PATH × 4 bytes of UTF-8
# (1,040), "win32-longpath" up to 32,767 characters (Wine has neither limit).
if(NOT WIN32)
  find_package(SQLite3 REQUIRED)
  find_library(KO_SQLITE_STATIC NAMES libsqlite3.a)
  mark_as_advanced(KO_SQLITE_STATIC)
  add_library(ko_sqlite INTERFACE)
  if(KO_SQLITE_STATIC)
    target_include_directories(ko_sqlite SYSTEM INTERFACE ${SQLite3_INCLUDE_DIRS})
    target_link_libraries(ko_sqlite INTERFACE ${KO_SQLITE_STATIC} ${CMAKE_DL_LIBS} m
      Threads::Threads)
  else()
    target_link_libraries(ko_sqlite INTERFACE SQLite::SQLite3)
  endif()
  return()
endif()

set(KO_SQLITE_DIR ${CMAKE_SOURCE_DIR}/build-deps/sqlite CACHE PATH
  "SQLite's amalgamation for the Windows build (made by scripts/deps)")
if(NOT EXISTS ${KO_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${KO_SQLITE_DIR}/sqlite3.h
   OR NOT EXISTS ${KO_SQLITE_DIR}/VERSION)
  message(FATAL_ERROR "SQLite's amalgamation is missing from ${KO_SQLITE_DIR}: run scripts/deps "
    "(it makes it from Debian's source package of the installed libsqlite3-dev), then configure "
    "again.")
endif()
# Made again by scripts/deps when libsqlite3-dev changes: the tree configures again then, and
# refuses an amalgamation of another version than the one the Linux build links.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KO_SQLITE_DIR}/VERSION)
file(STRINGS ${KO_SQLITE_DIR}/VERSION KO_SQLITE_VERSION LIMIT_COUNT 1)
find_program(KO_DPKG_QUERY dpkg-query)
mark_as_advanced(KO_DPKG_QUERY)
if(KO_DPKG_QUERY)
  execute_process(COMMAND ${KO_DPKG_QUERY} -W -f=\${Version} libsqlite3-dev
    OUTPUT_VARIABLE installed ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND NOT installed STREQUAL KO_SQLITE_VERSION)
    message(FATAL_ERROR "SQLite's amalgamation in ${KO_SQLITE_DIR} is of ${KO_SQLITE_VERSION}, "
      "the installed libsqlite3-dev is ${installed}: run scripts/deps, then configure again.")
  endif()
endif()

enable_language(C)
add_library(ko_sqlite STATIC ${KO_SQLITE_DIR}/sqlite3.c)
target_include_directories(ko_sqlite SYSTEM PUBLIC ${KO_SQLITE_DIR})
target_compile_definitions(ko_sqlite PRIVATE
  # Serialized, as Debian's build: a connection may be used from any thread, and one used from
  # two threads at once is safe on both systems alike. Connections that stay on one thread at a
  # time can skip their own mutex with SQLITE_OPEN_NOMUTEX (multi-thread mode), on both systems.
  SQLITE_THREADSAFE=1
  # No global memory statistics (sqlite3_memory_used() reports 0): one mutex less per
  # allocation.
  SQLITE_DEFAULT_MEMSTATUS=0
  # No extensions loaded from DLLs.
  SQLITE_OMIT_LOAD_EXTENSION
  # A name in double quotes is always a name, never taken for a string (see above).
  SQLITE_DQS=0
  # As Debian's build, so that the same SQL runs and answers alike on both systems: the math
  # functions (sqrt for a spread, ...), its limit on bound parameters, LIKE never matching a
  # BLOB.
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_LIKE_DOESNT_MATCH_BLOBS)
# Its own file, its own flags: no unity batch and no precompiled headers (C, and not built on
# ko_options), at -O2 like the rest of the Windows tree (CMake's C default for Release is -O3;
# the last -O given wins).
set_target_properties(ko_sqlite PROPERTIES UNITY_BUILD OFF)
target_compile_options(ko_sqlite PRIVATE
  "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O2>")
