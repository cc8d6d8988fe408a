# cm_systemd_unit_dir(<prefix> <setting> <out>): the directory the service's
# unit is installed to. systemd reads units under /usr and /usr/local
# (lib/systemd/system there), never under another prefix such as /opt/<name>:
# for those it is /etc/systemd/system. A setting that is not empty wins;
# relative, it is under the prefix.
function(cm_systemd_unit_dir prefix setting out)
    cmake_path(SET prefix NORMALIZE "${prefix}/")
    if(NOT setting STREQUAL "")
        cmake_path(ABSOLUTE_PATH setting BASE_DIRECTORY "${prefix}" NORMALIZE OUTPUT_VARIABLE dir)
    elseif(prefix STREQUAL "/usr/" OR prefix STREQUAL "/usr/local/")
        set(dir "${prefix}lib/systemd/system")
    else()
        set(dir "/etc/systemd/system")
    endif()
    string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
endfunction()
