# mh_add_driver(<name> SOURCES ... [INCLUDES ...] [LIBS ...] [USER_MODE] [STACK ...]):
# the driver's code as a static library <name>_core (unit tests link it
# directly) and a loadable module <name> that exports DriverEntry and nothing
# else. STACK libraries (the QMI client stack and the service objects a
# user-mode driver carries) are linked whole into the module, so each module
# has its own private copy: its own transport, handles and locks. A USER_MODE
# module that imports a kernel-only routine fails to build.
function(mh_add_driver name)
  cmake_parse_arguments(ARG "USER_MODE" "" "SOURCES;INCLUDES;LIBS;STACK" ${ARGN})
  add_library(${name}_core STATIC ${ARG_SOURCES})
  target_include_directories(${name}_core PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name}_core PUBLIC winplat ${ARG_LIBS} ${ARG_STACK})
  target_compile_options(${name}_core PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  if(ARG_USER_MODE)
    target_compile_definitions(${name}_core PUBLIC MH_USER_MODE_DRIVER=1)
  endif()

  add_library(${name} MODULE ${PROJECT_SOURCE_DIR}/cmake/module_anchor.cpp)
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${name}_core ${ARG_STACK} -Wl,--no-whole-archive)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/driver_exports.map -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys.so"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/drivers)
  if(ARG_USER_MODE)
    mh_check_user_imports(${name})
  endif()
  add_dependencies(drivers ${name})
endfunction()

# After linking, refuses a module whose imports name a routine of the
# kernel-only list (cmake/kernel_only_routines.txt): the module is deleted
# and the build fails.
function(mh_check_user_imports target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${target}> -DNM=${CMAKE_NM}
            -DLIST=${PROJECT_SOURCE_DIR}/cmake/kernel_only_routines.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/check_user_imports.cmake
    VERBATIM)
endfunction()
