# Sanitized builds: every executable carries default sanitizer options (halt on the first report,
# the committed suppression files), so a report fails the test or the run that made it.

set(BELUTA_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/lsan.supp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp.in
  ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)

# Adds the default options to every executable defined in dir and below.
function(beluta_add_sanitizer_defaults dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    beluta_add_sanitizer_defaults(${subdir})
  endforeach()
endfunction()
