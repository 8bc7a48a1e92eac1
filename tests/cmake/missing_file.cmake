# A file that the program needs and that is missing fails its build; nothing leaves the program
# out of the build in silence. Configures a copy of the sources without the device session's
# header, and compiles one file of the server as that build would.
#   cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -P missing_file.cmake
file(REMOVE_RECURSE ${WORK})
foreach(part CMakeLists.txt cmake src tools)
  file(COPY ${SOURCE}/${part} DESTINATION ${WORK}/src)
endforeach()
set(missing overlay/session.hpp)
file(REMOVE ${WORK}/src/src/${missing})

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DKO_BUILD_TESTS=OFF -DKO_BUILD_BENCH=OFF -DKO_PCH=OFF -DCMAKE_UNITY_BUILD=OFF
          -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the copy did not configure:\n${out}")
endif()

# The server's compile command, run on its own: the rest of the build is not needed for it.
set(file ${WORK}/src/src/server/server.cpp)
file(READ ${WORK}/build/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(command "")
foreach(i RANGE ${last})
  string(JSON entry_file GET "${commands}" ${i} file)
  if(entry_file STREQUAL file)
    string(JSON command GET "${commands}" ${i} command)
    string(JSON directory GET "${commands}" ${i} directory)
  endif()
endforeach()
if(command STREQUAL "")
  message(FATAL_ERROR "the server is not in the build without ${missing}:\n${out}")
endif()
separate_arguments(command UNIX_COMMAND "${command}")
execute_process(COMMAND ${command} WORKING_DIRECTORY ${directory}
  RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(built EQUAL 0)
  message(FATAL_ERROR "the server compiled without ${missing}")
endif()
string(FIND "${out}" "${missing}: No such file or directory" named)
if(named EQUAL -1)
  message(FATAL_ERROR "the compile did not fail on the missing ${missing}:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
