include_guard(GLOBAL)

# Embeds the files of a folder as GResources under `prefix` into `target`. The folder is
# chosen when the build runs: the first of `folders` that holds an index.html (so a web
# interface built later is picked up without configuring again).
function(nbr_embed_folder target prefix)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.c)
  string(JOIN "|" folders ${ARGN})
  add_custom_target(${target}_embedded
    COMMAND ${CMAKE_COMMAND} -DFOLDERS=${folders} -DPREFIX=${prefix} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/src/shell/embed_folder.cmake
    BYPRODUCTS ${out}
    COMMENT "Embedding interface files for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # Each generated file defines the same file-local names; it is compiled on its own.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_dependencies(${target} ${target}_embedded)
endfunction()
