# Each library of src/ shows its users its own headers and nothing else, so that a header of a
# layer the library does not link cannot be included by accident. Headers are included as
# "folder/file.hpp" relative to src/; the library's public include folder, made in the build tree,
# holds one link named after its source folder (e.g. "url" or "platform/gtk") that points at it.
# A target sees its own headers and those of the libraries it links. What the build cannot see (a
# header of a sub-folder, a system header) tests/layers/check_layers.py checks against the table
# of layers.
function(mirok_own_headers target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder MATCHES "^\\.\\.")
    message(FATAL_ERROR "mirok_own_headers(${target}): ${CMAKE_CURRENT_SOURCE_DIR} is not under src/")
  endif()
  set(include_dir ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(link_parent ${include_dir}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_dir}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${include_dir})
endfunction()

# Adds every sub-folder of the current folder that holds a CMakeLists.txt (the groups of tests,
# benchmarks or fuzz targets); a new group is found when the build is configured again.
function(mirok_add_subfolders)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${lists})
    get_filename_component(folder ${list} DIRECTORY)
    add_subdirectory(${folder})
  endforeach()
endfunction()
