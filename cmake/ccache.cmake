# Every configuration compiles through ccache when the machine has it. One cache serves every
# checkout and configuration on the machine (CI's fresh clone hits what an earlier build here
# compiled): it lives outside the checkout, paths under the checkout are hashed relative to it, and
# debug information names them relative to it too, so a hit gives the object a cold build gives.
#   KESTREL_CCACHE_DIR   the cache folder (default: $XDG_CACHE_HOME or ~/.cache, kestrel-ccache)
#   KESTREL_CCACHE=OFF   build without the cache
# include(ccache.cmake) after project(); KESTREL_ROOT names the checkout's root.
option(KESTREL_CCACHE "Compile through ccache when it is installed" ON)
if(NOT DEFINED KESTREL_CCACHE_DIR)
    if(DEFINED ENV{KESTREL_CCACHE_DIR})
        set(dir "$ENV{KESTREL_CCACHE_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(dir "$ENV{XDG_CACHE_HOME}/kestrel-ccache")
    else()
        set(dir "$ENV{HOME}/.cache/kestrel-ccache")
    endif()
    set(KESTREL_CCACHE_DIR "${dir}" CACHE PATH "The compiler cache's folder, shared by all checkouts")
endif()

# The same object whatever the checkout's path, with or without the cache.
add_compile_options("-fdebug-prefix-map=${KESTREL_ROOT}=.")

if(KESTREL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(KESTREL_CCACHE_PROGRAM ccache)
    if(KESTREL_CCACHE_PROGRAM)
        # The launcher falls back to the plain compiler whenever the folder cannot be used.
        execute_process(COMMAND sh -c "mkdir -p \"$1\" && test -w \"$1\"" sh "${KESTREL_CCACHE_DIR}"
            RESULT_VARIABLE unusable OUTPUT_QUIET ERROR_QUIET)
        if(unusable)
            message(STATUS "Compiler cache ${KESTREL_CCACHE_DIR} cannot be written: compiling without it")
        endif()
        set(launcher sh "${CMAKE_CURRENT_LIST_DIR}/compile-launcher.sh" "${KESTREL_CCACHE_PROGRAM}"
            "${KESTREL_CCACHE_DIR}" "${KESTREL_ROOT}")
        set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
        message(STATUS "Compiler cache: ${KESTREL_CCACHE_DIR}")
    elseif(NOT KESTREL_CCACHE_MISSING_SAID)
        message(STATUS "ccache is not installed: building without a compiler cache")
        set(KESTREL_CCACHE_MISSING_SAID ON CACHE INTERNAL "")
    endif()
endif()
