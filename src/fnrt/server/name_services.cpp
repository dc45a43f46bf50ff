/*
 * Fixes glibc's lookup sources for the whole process, exactly once even when threads call
 * concurrently.
 */
#include "fnrt/server/name_services.h"

#include <nss.h>

#include <mutex>

namespace fnrt::server {

void UseBuiltInNameServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)__nss_configure_lookup("hosts", "files dns");
    (void)__nss_configure_lookup("services", "files");
  });
}

}  // namespace fnrt::server
