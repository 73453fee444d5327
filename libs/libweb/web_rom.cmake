# web_rom(TARGET FOLDER [NAME accessor] [MOUNT /rom] [GZIP ext...])
# Compiles FOLDER into TARGET as a table of web::RomFileEntry rows under MOUNT (default
# "/rom"), returned by `const web::RomFileEntry* NAME()` (default rom_files_get). The files
# go in by .incbin; every file with a GZIP extension (default js css map ttf, the ones the
# file handler answers from a ".gz" copy) gets its copy made here with `gzip -9n`, unless
# the folder holds one. Names starting with "." are left out.
set(WEB_ROM_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/web_rom_gen.cmake)
function(web_rom target folder)
  cmake_parse_arguments(R "" "NAME;MOUNT" "GZIP" ${ARGN})
  if(NOT R_NAME)
    set(R_NAME rom_files_get)
  endif()
  if(NOT R_MOUNT)
    set(R_MOUNT /rom)
  endif()
  if(NOT R_GZIP)
    set(R_GZIP js css map ttf)
  endif()
  get_filename_component(folder ${folder} ABSOLUTE)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${R_NAME})
  string(REPLACE ";" "," gzip "${R_GZIP}")
  add_custom_command(
    OUTPUT ${out}.S ${out}.cpp
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT=${out} -DNAME=${R_NAME}
            -DMOUNT=${R_MOUNT} -DGZIP=${gzip} -P ${WEB_ROM_GENERATOR}
    DEPENDS ${inputs} ${WEB_ROM_GENERATOR}
    COMMENT "Compiling ${folder} into ${target}"
    VERBATIM)
  # The assembler does not report the files it includes: they are named here.
  set_source_files_properties(${out}.S PROPERTIES OBJECT_DEPENDS "${inputs};${out}.cpp")
  target_sources(${target} PRIVATE ${out}.S ${out}.cpp)
  target_link_libraries(${target} PRIVATE web)
endfunction()
