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
