# Writes the systemd unit, the sysusers.d and the tmpfiles.d entries with the paths of the prefix
# in use at install time. GW_SYSTEMD_SOURCE is set by the install rule before this script runs.
set(GW_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(GW_HOME "${CMAKE_INSTALL_PREFIX}")
foreach(entry
    "MqttServer.service.in|lib/systemd/system|MqttServer.service"
    "MqttServer.sysusers.in|lib/sysusers.d|MqttServer.conf"
    "MqttServer.tmpfiles.in|lib/tmpfiles.d|MqttServer.conf")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 template)
  list(GET parts 1 dir)
  list(GET parts 2 name)
  set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}/${name}")
  message(STATUS "Installing: ${dest}")
  configure_file("${GW_SYSTEMD_SOURCE}/${template}" "${dest}" @ONLY)
endforeach()
