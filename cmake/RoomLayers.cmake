# Public include folders: each library exposes only its own headers, under the spelling
# "<folder>/<header>.h", to the targets that link it. The folder is a generated tree in the
# build directory, include/<folder>/<folder> -> the library's source folder, so sources and
# include lines stay where they are while a target that does not link a library cannot
# find its headers. scripts/check-layers.py checks what the build cannot (which layer may
# use which, and where Qt may appear).
#
#   room_public_headers(<target> <folder> [<source dir>])
#     <source dir> defaults to ${CMAKE_SOURCE_DIR}/src/<folder>.
function(room_public_headers target folder)
  if(ARGC GREATER 2)
    set(dir ${ARGV2})
  else()
    set(dir ${CMAKE_SOURCE_DIR}/src/${folder})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
