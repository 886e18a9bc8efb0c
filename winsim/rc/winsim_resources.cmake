# winsim_add_resources(target [RC script.rc] [MC messages.mc] [INCLUDE dirs...]
#                      [DEPENDS files...] [SYMBOL name])
#
# Converts the target's resource script and message-text file at build time (winsim_rc) and
# adds the generated resource table to the target, which is the image the resources belong to:
# an executable, a shared library, or a static library whose table goes into the executable
# that links it. The .mc's header of message ids is generated as <name>.h, on the target's
# include path. The command reruns when the script, the .mc or any file they read changes
# (resource.h, icons, the manifest): the converter lists them in a dependency file.
#
# The resource calls find an image's table by its exported name, WinsimResources, so an
# executable exports that one symbol. SYMBOL names the table otherwise (for a table that a
# library reads itself rather than through its module).
function(winsim_add_resources target)
    cmake_parse_arguments(ARG "" "RC;MC;SYMBOL" "INCLUDE;DEPENDS" ${ARGN})
    if(NOT ARG_RC AND NOT ARG_MC)
        message(FATAL_ERROR "winsim_add_resources(${target}): give RC, MC or both")
    endif()
    if(NOT ARG_SYMBOL)
        set(ARG_SYMBOL WinsimResources)
    endif()
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
    file(MAKE_DIRECTORY ${dir})
    set(table ${dir}/resources.cpp)
    set(outputs ${table})
    set(depends winsim_rc ${ARG_DEPENDS})
    set(args --output ${table} --depfile ${dir}/resources.d --symbol ${ARG_SYMBOL})
    if(ARG_RC)
        get_filename_component(script ${ARG_RC} ABSOLUTE)
        list(APPEND args --rc ${script})
        list(APPEND depends ${script})
    endif()
    if(ARG_MC)
        get_filename_component(messages ${ARG_MC} ABSOLUTE)
        get_filename_component(name ${ARG_MC} NAME_WE)
        list(APPEND args --mc ${messages} --header ${dir}/${name}.h)
        list(APPEND outputs ${dir}/${name}.h)
        list(APPEND depends ${messages})
    endif()
    foreach(include ${ARG_INCLUDE})
        get_filename_component(include ${include} ABSOLUTE)
        list(APPEND args -I ${include})
    endforeach()
    add_custom_command(OUTPUT ${outputs}
        COMMAND winsim_rc ${args}
        DEPENDS ${depends}
        DEPFILE ${dir}/resources.d
        COMMENT "Converting the resources of ${target}"
        VERBATIM)
    target_sources(${target} PRIVATE ${outputs})

    get_target_property(type ${target} TYPE)
    # A static library's users see the message ids too.
    if(type STREQUAL "STATIC_LIBRARY")
        target_include_directories(${target} PUBLIC ${dir})
    else()
        target_include_directories(${target} PRIVATE ${dir})
    endif()
    if(type STREQUAL "EXECUTABLE")
        target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=${ARG_SYMBOL}")
    elseif(type STREQUAL "STATIC_LIBRARY")
        # Nothing in the program refers to the table: make the linker take it from the archive.
        target_link_options(${target} INTERFACE "LINKER:--undefined=${ARG_SYMBOL}"
            "LINKER:--export-dynamic-symbol=${ARG_SYMBOL}")
    endif()
endfunction()
