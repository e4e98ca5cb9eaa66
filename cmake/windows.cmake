# The Windows build: the engine, quorbsl-cli.exe and the unit tests, cross-built with MinGW-w64
# (cmake/mingw-w64-x86_64.cmake). The window (Qt) and the simulator program stay Linux programs.
if(QUORBSL_WINDOW)
  message(FATAL_ERROR "The window is not built for Windows: configure with -DQUORBSL_WINDOW=OFF")
endif()

# MinGW's compiler checks printf-style formats against Microsoft's printf, which knows no %zu;
# the program uses MinGW's own C99 printf (libstdc++ selects it), and the Linux build checks
# every format.
add_compile_options(-Wno-format)

# Header-only libraries come from the build machine's own include folder, but only they: a
# folder of links to them, so that no other Linux header is ever seen by the cross compiler.
set(headers "${PROJECT_BINARY_DIR}/host-headers")
foreach(lib nlohmann CLI)
  if(NOT EXISTS "${headers}/${lib}")
    if(NOT EXISTS "/usr/include/${lib}")
      message(FATAL_ERROR "/usr/include/${lib} is missing (nlohmann-json3-dev, libcli11-dev)")
    endif()
    file(MAKE_DIRECTORY "${headers}")
    file(CREATE_LINK "/usr/include/${lib}" "${headers}/${lib}" SYMBOLIC)
  endif()
endforeach()
add_library(host_headers INTERFACE)
target_include_directories(host_headers SYSTEM INTERFACE "${headers}")
add_library(nlohmann_json::nlohmann_json ALIAS host_headers)

# The firmware image is compiled in by a tool that runs at build time: it comes from a Linux
# build of this tree.
set(QUORBSL_EMBED_IMAGE "" CACHE FILEPATH "embed_image of a Linux build of this tree")
if(NOT EXISTS "${QUORBSL_EMBED_IMAGE}")
  message(FATAL_ERROR "QUORBSL_EMBED_IMAGE must name embed_image of a Linux build")
endif()

# GoogleTest from Debian's source package, built with the cross compiler.
if(QUORBSL_BUILD_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  # Its code is not ours to hold to our warnings.
  set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES COMPILE_OPTIONS "-w")
  foreach(lib gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
