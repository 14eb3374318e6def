# Windows: each program carries our icon, a version resource from the project's version and a
# manifest (per-monitor DPI awareness as the scaling code expects, UTF-8 as the ANSI code page,
# common controls 6). Called once all program targets exist.
if(NOT WIN32)
  function(tarvik_windows_resources)
  endfunction()
  return()
endif()
enable_language(RC)

function(tarvik_windows_resources target description)
  set(TARVIK_RC_NAME "${target}")
  set(TARVIK_RC_DESCRIPTION "${description}")
  set(TARVIK_RC_ICON "${PROJECT_SOURCE_DIR}/packaging/icons/${target}.ico")
  set(TARVIK_RC_VERSION "${PROJECT_VERSION}")
  set(TARVIK_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(out "${CMAKE_BINARY_DIR}/generated/resources/${target}")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in" "${out}/${target}.manifest" @ONLY)
  set(TARVIK_RC_MANIFEST "${out}/${target}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in" "${out}/${target}.rc" @ONLY)
  target_sources(${target} PRIVATE "${out}/${target}.rc")
  set_property(SOURCE "${out}/${target}.rc" APPEND PROPERTY OBJECT_DEPENDS "${TARVIK_RC_ICON}" "${out}/${target}.manifest")
  if(MSVC)
    target_link_options(${target} PRIVATE /MANIFEST:NO)  # ours is in the resource
  endif()
endfunction()
