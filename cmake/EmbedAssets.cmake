# Turns the panel's real .css/.js files into constant texts compiled into the binary, so the
# agent serves them without reading anything from disk at run time.
function(embed_assets output)
  set(inputs ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DINPUTS=${inputs}"
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedAssetsScript.cmake
    VERBATIM
    DEPENDS ${inputs} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedAssetsScript.cmake
    COMMENT "Embedding panel assets")
endfunction()
