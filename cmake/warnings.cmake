# Warnings for our own targets only; third-party headers come in as system includes.
add_library(tarvik_warnings INTERFACE)
if(MSVC)
  target_compile_options(tarvik_warnings INTERFACE /W4 /permissive-)
else()
  target_compile_options(tarvik_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wformat=2
    -Wimplicit-fallthrough
    # Designated initializers that leave members at their defaults are how options are written here.
    -Wno-missing-field-initializers)
endif()

# Our code includes <windows.h> without its min/max macros and its rarely used parts
# (winsock.h among them, which would clash with winsock2.h).
if(WIN32)
  target_compile_definitions(tarvik_warnings INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN)
endif()
