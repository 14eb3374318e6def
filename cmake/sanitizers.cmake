# One interface target that every target of ours links, so a sanitizer build instruments all of them.
add_library(tarvik_sanitizers INTERFACE)
if(TARVIK_SANITIZER STREQUAL "address")
  target_compile_options(tarvik_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tarvik_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(TARVIK_SANITIZER STREQUAL "thread")
  target_compile_options(tarvik_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tarvik_sanitizers INTERFACE -fsanitize=thread)
elseif(NOT TARVIK_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TARVIK_SANITIZER must be empty, address or thread")
endif()

# Our own libraries and programs: warnings and the sanitizer of this build.
function(tarvik_target target)
  target_link_libraries(${target} PRIVATE tarvik_warnings tarvik_sanitizers)
endfunction()

# A window test executable: under ThreadSanitizer it also gets the stand-in that shows the
# sanitizer Qt's hand-over of queued calls (see the file).
function(tarvik_window_test target)
  if(TARVIK_SANITIZER STREQUAL "thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan_qt_handover.cpp)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()
