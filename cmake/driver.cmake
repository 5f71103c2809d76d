# mh_add_driver(<name> SOURCES ...): the driver's code as a static library
# <name>_core (unit tests link it directly) and a loadable module <name> that
# exports DriverEntry and nothing else.
function(mh_add_driver name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  add_library(${name}_core STATIC ${ARG_SOURCES})
  target_include_directories(${name}_core PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name}_core PUBLIC winplat ${ARG_LIBS})
  target_compile_options(${name}_core PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)

  add_library(${name} MODULE ${PROJECT_SOURCE_DIR}/cmake/module_anchor.cpp)
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${name}_core -Wl,--no-whole-archive)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/driver_exports.map -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys.so"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/drivers)
  add_dependencies(drivers ${name})
endfunction()
