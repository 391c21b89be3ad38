# cmake -DSRC=data -DDST=bin -P lay_app_folder.cmake
# Copies every file of SRC into DST that is missing there or older than in SRC. The site's
# SQL seed stays out: it belongs to the server.
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*)
foreach(rel ${files})
  if(rel MATCHES "\\.sql$")
    continue()
  endif()
  set(from ${SRC}/${rel})
  set(to ${DST}/${rel})
  if(NOT EXISTS ${to} OR ${from} IS_NEWER_THAN ${to})
    get_filename_component(dir ${to} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${from} ${to})
  endif()
endforeach()
