# Warning and sanitizer flags shared by every target of the project.
add_library(tovane_flags INTERFACE)
target_compile_options(tovane_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wno-unused-parameter -Wno-gnu-zero-variadic-macro-arguments)
if(TOVANE_WERROR)
  target_compile_options(tovane_flags INTERFACE -Werror)
endif()
if(TOVANE_SANITIZE)
  target_compile_options(tovane_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(tovane_flags INTERFACE -fsanitize=address,undefined)
endif()
if(TOVANE_TSAN)
  target_compile_options(tovane_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tovane_flags INTERFACE -fsanitize=thread)
endif()
# Asio keeps freed coroutine frames (up to about 1 KB each) per thread for
# the next ones, two of each kind by default; a request passes through a
# dozen nested coroutines (the middleware chain, the adapter, the writer), so
# each thread keeps 8: more saves a few more heap calls but costs more in
# searching the kept ones at every frame. Every target must see the same
# figure: it sizes a per-thread structure that all of them share.
target_compile_definitions(tovane_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_JSON_NO_LIB
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
# A component's headers are reachable only from the targets that link it: its
# own headers (those of its folder, not of the folders below) are linked into
# build/include/<target>/<folder under src>/, and that folder is the
# component's include path. Including a header of a component one does not
# link fails to build, so the arrows between the layers stay the right way.
function(tovane_expose_headers name vis)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(_inc ${CMAKE_BINARY_DIR}/include/${name})
  file(GLOB _hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(REMOVE_RECURSE ${_inc})
  file(MAKE_DIRECTORY ${_inc}/${_rel})
  foreach(_h ${_hdrs})
    get_filename_component(_n ${_h} NAME)
    file(CREATE_LINK ${_h} ${_inc}/${_rel}/${_n} SYMBOLIC)
  endforeach()
  target_include_directories(${name} ${vis} ${_inc})
endfunction()

# Add a component library: tovane_component(NAME SOURCES... DEPS ...)
function(tovane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tovane_expose_headers(${name} PUBLIC)
  target_link_libraries(${name} PUBLIC tovane_flags ${ARG_DEPS})
endfunction()

# A component from the sources of the calling folder (*.cpp, not recursive):
# tovane_glob_component(NAME DEPS ...). A folder without sources gives an
# interface library, so a header-only component links the same way.
function(tovane_glob_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_ex ${ARG_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX "/${_ex}$")
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    tovane_expose_headers(${name} PUBLIC)
    target_link_libraries(${name} PUBLIC tovane_flags ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    tovane_expose_headers(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tovane_flags ${ARG_DEPS})
  endif()
endfunction()

# A GoogleTest binary registered with CTest: tovane_test(NAME SOURCES ... DEPS ...)
function(tovane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE tovane_flags ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
