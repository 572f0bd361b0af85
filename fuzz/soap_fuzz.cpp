// Arbitrary bytes as a vCenter's SOAP answer, into every parser the client runs on answers. A
// vCenter address comes from posted events, so whoever posts one also chooses these bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vcenter/soap_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  using namespace pelorn::vcenter;
  (void)ParseServiceContent(xml);
  (void)ParseLoginResponse(xml);
  (void)ParseLogoutResponse(xml);
  if (auto vm = ParseVirtualMachine(xml); vm && *vm && (*vm)->config) {
    // Touch what the callers read, so a half-built record shows up under the sanitizers.
    int64_t total = 0;
    for (const auto& d : (*vm)->config->hardware.device) total += d.capacityInBytes / 1024;
    (void)total;
  }
  (void)ParseFolder(xml);
  (void)ParseName(xml);
  (void)ParseCreateContainerView(xml);
  (void)ParseDestroyView(xml);
  for (const bool continued : {false, true}) {
    if (auto page = ParseObjectPage(xml, continued)) {
      int64_t total = 0;
      for (const auto& vm : page->vms) total += vm.config ? vm.config->hardware.numCPU : 0;
      (void)total;
    }
  }
  return 0;
}
