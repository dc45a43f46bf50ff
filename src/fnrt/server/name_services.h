#pragma once

// The name services the process's lookups use: the hosts and services
// databases are read from the files (/etc/hosts, /etc/services) and host
// names then asked of DNS, whatever the image's nsswitch.conf names. Both
// sources are built into the C library, so a lookup never loads a module from
// the image, whose C library may be another version than the one this
// executable was linked with.

namespace fnrt::server {

// Sets the sources once for the whole process; later calls do nothing. Call
// before the first lookup.
void UseBuiltInNameServices();

}  // namespace fnrt::server
