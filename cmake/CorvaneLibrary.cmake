# corvane_library(<folder> [DEPS <corvane libraries...>] [LINK <other targets...>]
#                 [EXCLUDE <regex>])
#
# One static library corvane_<folder> from src/<folder>/*.cc. Its public include path exposes
# only src/<folder> (as "<folder>/..."), through a folder of its own in the build tree that
# holds a single link to the source folder; what it may use comes from DEPS, whose include
# paths it inherits. So an include of a layer the library does not depend on fails to compile,
# and tests/layering checks the same rule over the sources.
function(corvane_library folder)
  cmake_parse_arguments(L "" "EXCLUDE" "DEPS;LINK" ${ARGN})
  set(name corvane_${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cc)
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_LINK})
endfunction()
