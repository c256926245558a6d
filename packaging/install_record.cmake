# Run by `cmake --install`, once before anything is installed (mirok_record_step "before") and once
# after every other install rule ("after"): keeps in the tree the record of what the install placed
# there, which an update checks before it replaces the whole tree (src/update/record.hpp). Every file
# and link that any install rule places is in CMake's list of installed files, so the record needs no
# list of its own.
set(tree "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(record "${tree}/${mirok_record_file}")

if(mirok_record_step STREQUAL "before")
  # The tree's folder is the application's own when this install makes it, or an earlier install did.
  set(mirok_record_folder shared)
  if(NOT EXISTS "${tree}")
    set(mirok_record_folder own)
  elseif(EXISTS "${record}")
    file(STRINGS "${record}" earlier REGEX "^folder ")
    if(earlier STREQUAL "folder own")
      set(mirok_record_folder own)
    endif()
  endif()
  if(mirok_record_folder STREQUAL "shared")
    message(WARNING "${CMAKE_INSTALL_PREFIX} existed before this install, so updates will not replace it: "
                    "for updates, install into a new folder of its own, such as /opt/marrowkin")
  endif()
  return()
endif()

set(entries "${mirok_record_file}")
# CMake lists the files it installs without DESTDIR, a script may list them with it.
function(inside folder file out)
  file(RELATIVE_PATH entry "${folder}" "${file}")
  if(entry STREQUAL "" OR entry MATCHES "^\\.\\./" OR IS_ABSOLUTE "${entry}")
    set(entry "")
  endif()
  set(${out} "${entry}" PARENT_SCOPE)
endfunction()
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  inside("${tree}" "${file}" entry)
  if(entry STREQUAL "")
    inside("${CMAKE_INSTALL_PREFIX}" "${file}" entry)
  endif()
  # Whatever an install rule places outside the prefix is not part of the tree.
  if(NOT entry STREQUAL "")
    list(APPEND entries "${entry}")
  endif()
endforeach()
list(REMOVE_DUPLICATES entries)
list(SORT entries)
set(text "version ${mirok_record_version}\nfolder ${mirok_record_folder}\n")
foreach(entry IN LISTS entries)
  if(entry MATCHES "\n")
    message(FATAL_ERROR "the installed file ${entry} has a line feed in its name")
  endif()
  string(APPEND text "entry ${entry}\n")
endforeach()
message(STATUS "Installing: ${record}")
file(WRITE "${record}" "${text}")
file(CHMOD "${record}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${mirok_record_file}")
