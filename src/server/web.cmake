# The page files are built into the program; it never reads them from disk.
file(GLOB KO_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/*)
set(KO_WEB_CPP ${CMAKE_BINARY_DIR}/gen/web_files.cpp)
add_custom_command(
  OUTPUT ${KO_WEB_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${KO_WEB_CPP} -DSYMBOL=kWebFiles "-DFILES=${KO_WEB_FILES}"
          -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${KO_WEB_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  VERBATIM)
target_sources(ko_server PRIVATE ${KO_WEB_CPP})
