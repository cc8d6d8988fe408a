# cmake -P deploy/unitdir_test.cmake: where the unit goes for each prefix.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/unitdir.cmake)
set(cases
    "/usr||/usr/lib/systemd/system"
    "/usr/||/usr/lib/systemd/system"
    "/usr/local||/usr/local/lib/systemd/system"
    "/opt/x||/etc/systemd/system"
    "/opt/x/||/etc/systemd/system"
    "/||/etc/systemd/system"
    "/usr/local/x||/etc/systemd/system"
    "/opt/x|lib/systemd/system|/opt/x/lib/systemd/system"
    "/usr|/etc/systemd/system|/etc/systemd/system"
    "/usr/local|/run/systemd/system/|/run/systemd/system"
    "/opt/x|../y/units|/opt/y/units")
set(failed 0)
foreach(c IN LISTS cases)
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 prefix)
    list(GET parts 1 setting)
    list(GET parts 2 want)
    cm_systemd_unit_dir("${prefix}" "${setting}" got)
    if(NOT got STREQUAL want)
        message(SEND_ERROR "prefix ${prefix}, CM_SYSTEMD_UNIT_DIR \"${setting}\": ${got}, not ${want}")
        set(failed 1)
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "unit directories differ")
endif()
