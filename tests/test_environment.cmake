# The environment a test runs in, for the suite's CMakeLists.txt and for the entries written
# once a suite lists its own rows (erasedisk_entries.cmake): the test's own home, temporary,
# runtime, configuration, data and cache folders under FOLDERS/NAME, and none of the caller's
# display or session bus.
#
# tfe_environment_of(NAME FOLDERS ENVIRONMENT MODIFICATION): sets ENVIRONMENT and MODIFICATION
# to the values of the test's properties of those names.
function(tfe_environment_of name folders environment modification)
    set(own ${folders}/${name})
    set(${environment}
        "HOME=${own}/home;TMPDIR=${own}/tmp;XDG_RUNTIME_DIR=${own}/runtime"
        "XDG_CONFIG_HOME=${own}/config;XDG_DATA_HOME=${own}/data;XDG_CACHE_HOME=${own}/cache"
        PARENT_SCOPE)
    # A test that needs a display or a bus starts its own.
    set(${modification} "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;DBUS_SESSION_BUS_ADDRESS=unset:"
        PARENT_SCOPE)
endfunction()
