# stb_own_headers(TARGET FOLDER): gives TARGET an include path that holds its
# own folder and nothing else, so that #include "FOLDER/x.h" finds it and a
# header of a library TARGET does not link is not found at all. The path is a
# folder of the build tree holding one link, include/TARGET/FOLDER, to the
# sources. The one-way table between folders is cmake/layers.txt, checked by
# the ctest `layering`.
function(stb_own_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(link ${root}/${folder})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
