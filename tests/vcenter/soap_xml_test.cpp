/*
 * Feeds SOAP answers, from fixture files or written inline, to the parsers, and reads the built
 * requests back with pugixml. The object parsers have three outcomes that the tests keep apart: a
 * value, success holding nullopt when the answer has no object, and an error. Among errors,
 * kServerFault marks a fault the server sent, while unreadable or unexpected answers must not
 * carry it. Hence the order of checks: first the result, then the optional inside it, and only
 * then the fields.
 */
#include "vcenter/soap_xml.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "support/test_support.h"

namespace pelorn::vcenter {
namespace {

// Whole content of one fixture file, with the path built from SourceDir() rather than the working
// directory.
std::string fixture(const std::string& name) {
  return testing::ReadFile(testing::SourceDir() / "tests" / "vcenter" / "fixtures" / name);
}

TEST(ParseVirtualMachine, ReadsTheSimulatorsAnswer) {
  auto vm = ParseVirtualMachine(fixture("vm_simulator.xml"));
  ASSERT_OK(vm);
  ASSERT_TRUE(vm->has_value());
  // Two steps of unwrapping: the first star opens the result, the second the optional object in
  // it.
  const VirtualMachine& v = **vm;
  EXPECT_EQ(v.self, (ManagedObjectReference{"VirtualMachine", "vm-27"}));
  EXPECT_EQ(v.name, "DC0_H0_VM0");
  ASSERT_TRUE(v.parent);
  EXPECT_EQ(*v.parent, (ManagedObjectReference{"Folder", "folder-29"}));
  ASSERT_TRUE(v.resourcePool);
  EXPECT_EQ(*v.resourcePool, (ManagedObjectReference{"ResourcePool", "resgroup-22"}));
  EXPECT_EQ(v.powerState, "poweredOn");
  ASSERT_TRUE(v.config);
  EXPECT_FALSE(v.config->template_);
  EXPECT_EQ(v.config->hardware.numCPU, 1);
  EXPECT_EQ(v.config->hardware.memoryMB, 32);
  ASSERT_TRUE(v.config->managedBy);
  EXPECT_EQ(v.config->managedBy->extensionKey, "com.vmware.vcDr");
  EXPECT_EQ(v.config->managedBy->type, "placeholderVm");

  // Sizes are gathered in the order of the answer, so the comparison below also fails if the disks
  // are swapped.
  std::vector<int64_t> disks;
  for (const auto& d : v.config->hardware.device) {
    if (d.kind != "VirtualDisk") continue;
    disks.push_back(d.capacityInBytes);
    EXPECT_EQ(d.backingKind, "VirtualDiskFlatVer2BackingInfo");
    EXPECT_NE(d.backingFileName.find(".vmdk"), std::string::npos) << d.backingFileName;
  }
  // 10 GiB and 512 MiB. The first does not fit in 32 bits, so a narrower capacity field would show
  // here.
  EXPECT_EQ(disks, (std::vector<int64_t>{10737418240, 536870912}));
  // Controllers list their devices' keys as nested <device> elements; those are no devices.
  EXPECT_GT(v.config->hardware.device.size(), disks.size());
  for (const auto& d : v.config->hardware.device) EXPECT_FALSE(d.kind.empty());
}

TEST(ParseVirtualMachine, KeepsWhatAPlaceholderReports) {
  // Prefixed elements, another xsi prefix, a template, a disk without capacityInBytes.
  auto vm = ParseVirtualMachine(fixture("vm_placeholder.xml"));
  ASSERT_OK(vm);
  ASSERT_TRUE(vm->has_value());
  const VirtualMachine& v = **vm;
  // The name comes back with its XML entities decoded.
  EXPECT_EQ(v.name, "srm & <placeholder>");
  EXPECT_FALSE(v.parent);
  EXPECT_FALSE(v.resourcePool);
  EXPECT_EQ(v.powerState, "suspended");
  ASSERT_TRUE(v.config);
  EXPECT_TRUE(v.config->template_);
  EXPECT_EQ(v.config->hardware.numCPU, 8);
  EXPECT_EQ(v.config->hardware.memoryMB, 65536);
  // Must be an ASSERT, since the indexes 1 to 3 below rely on four devices.
  ASSERT_EQ(v.config->hardware.device.size(), 4u);
  const auto& flat = v.config->hardware.device[1];
  EXPECT_EQ(flat.kind, "VirtualDisk");
  // 1.5 GiB, given in bytes.
  EXPECT_EQ(flat.capacityInBytes, 1610612736);
  EXPECT_EQ(flat.backingKind, "VirtualDiskFlatVer2BackingInfo");
  EXPECT_EQ(flat.backingFileName, "[ds1] srm/srm.vmdk");
  const auto& sparse = v.config->hardware.device[2];
  EXPECT_EQ(sparse.kind, "VirtualDisk");
  EXPECT_EQ(sparse.capacityInBytes, 0) << "capacityInKB is never consulted";
  // A disk without a byte capacity still keeps its kind and backing, so only its size is lost.
  EXPECT_EQ(sparse.backingKind, "VirtualDiskSeSparseBackingInfo");
  EXPECT_EQ(v.config->hardware.device[3].kind, "VirtualE1000e");
  ASSERT_TRUE(v.config->managedBy);
  EXPECT_EQ(v.config->managedBy->type, "placeholderVm");
}

TEST(ParseVirtualMachine, AVmWithoutConfigHasNone) {
  auto vm = ParseVirtualMachine(fixture("vm_no_config.xml"));
  ASSERT_OK(vm);
  ASSERT_TRUE(vm->has_value());
  // A missing config stays nullopt instead of turning into one full of zeros, so callers can tell
  // the two apart. The other properties are still read.
  EXPECT_FALSE((*vm)->config);
  EXPECT_EQ((*vm)->name, "half-created");
  EXPECT_EQ((*vm)->powerState, "poweredOff");
  EXPECT_FALSE((*vm)->resourcePool);
  ASSERT_TRUE((*vm)->parent);
  // Text() joins type and value with a colon.
  EXPECT_EQ((*vm)->parent->Text(), "Folder:group-v4");
}

TEST(ParseVirtualMachine, TellsNoObjectFromFaultsAndGarbage) {
  auto empty = ParseVirtualMachine(fixture("empty_result.xml"));
  // An answer without objects is a success with nothing in it, not an error.
  ASSERT_OK(empty);
  EXPECT_FALSE(empty->has_value());

  auto fault = ParseVirtualMachine(fixture("fault_not_found.xml"));
  ASSERT_FALSE(fault);
  EXPECT_TRUE(fault.error().Is(kServerFault));
  // The text is made up of the fault code, the message and, in parentheses, the kind of fault.
  EXPECT_EQ(fault.error().Text(),
            "ServerFaultCode: The object has already been deleted or has not been completely "
            "created (ManagedObjectNotFound)");

  // A page that is not SOAP, a number that cannot be read and a sound answer to another call: each
  // is an error, but none may pass for a fault sent by the server.
  for (const char* name : {"not_soap.html", "bad_number.xml", "login.xml"}) {
    SCOPED_TRACE(name);
    auto bad = ParseVirtualMachine(fixture(name));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().Is(kServerFault)) << bad.error().Text();
  }
  // An empty body is an error too, unlike an empty result.
  EXPECT_FALSE(ParseVirtualMachine(""));
}

TEST(ParseFolder, ReadsNameAndParent) {
  auto sim = ParseFolder(fixture("folder_simulator.xml"));
  ASSERT_OK(sim);
  ASSERT_TRUE(sim->has_value());
  EXPECT_EQ((*sim)->name, "A");
  ASSERT_TRUE((*sim)->parent);
  EXPECT_EQ((*sim)->parent->Text(), "Folder:folder-3");

  auto top = ParseFolder(fixture("folder_top.xml"));
  ASSERT_OK(top);
  ASSERT_TRUE(top->has_value());
  EXPECT_EQ((*top)->name, "vm");
  // The parent keeps its type, which is how a walk up the tree can tell a datacenter from one more
  // folder.
  EXPECT_EQ((*top)->parent->Text(), "Datacenter:datacenter-3");

  auto none = ParseFolder(fixture("empty_result.xml"));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ParseName, ReadsOneName) {
  auto name = ParseName(fixture("name_simulator.xml"));
  ASSERT_OK(name);
  ASSERT_TRUE(name->has_value());
  EXPECT_EQ(**name, "Resources");
  // The same empty result as for VMs and folders gives the same outcome here: success without a
  // name.
  auto none = ParseName(fixture("empty_result.xml"));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ParseServiceContent, FindsTheManagersAndVersion) {
  auto sc = ParseServiceContent(fixture("service_content.xml"));
  ASSERT_OK(sc);
  EXPECT_EQ(sc->propertyCollector,
            (ManagedObjectReference{"PropertyCollector", "propertyCollector"}));
  EXPECT_EQ(sc->sessionManager, (ManagedObjectReference{"SessionManager", "SessionManager"}));
  EXPECT_EQ(sc->apiVersion, "6.5");
  // An answer to another call must fail rather than give a content with empty references.
  EXPECT_FALSE(ParseServiceContent(fixture("login.xml")));
}

TEST(ParseLogin, SucceedsOnlyOnALoginResponse) {
  EXPECT_OK(ParseLoginResponse(fixture("login.xml")));
  EXPECT_OK(ParseLogoutResponse(fixture("logout.xml")));
  // The logout answer is well-formed SOAP and no fault, so only the name of the response element
  // can make this fail.
  EXPECT_FALSE(ParseLoginResponse(fixture("logout.xml")));
  auto fault = ParseLoginResponse(fixture("fault_not_found.xml"));
  ASSERT_FALSE(fault);
  EXPECT_TRUE(fault.error().Is(kServerFault));
}

// What the server reads back out of a request, whatever the caller's text held.
TEST(BuildRequests, EscapeEveryText) {
  // Put in unescaped, this would close the password element early and add a second userName.
  const std::string nasty = "p<a>ss&\"word'</password><userName>root";
  std::string body = BuildLogin({"SessionManager", "Session&Manager"}, "ad<min>", nasty);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body.c_str()));
  // pugixml does not resolve namespaces, so elements are looked up by their name with the prefix
  // as written.
  auto env = doc.child("soapenv:Envelope");
  EXPECT_STREQ(env.attribute("xmlns:soapenv").value(), "http://schemas.xmlsoap.org/soap/envelope/");
  auto login = env.child("soapenv:Body").child("Login");
  EXPECT_STREQ(login.attribute("xmlns").value(), "urn:vim25");
  EXPECT_STREQ(login.child("_this").text().get(), "Session&Manager");
  EXPECT_STREQ(login.child("userName").text().get(), "ad<min>");
  EXPECT_EQ(login.child("password").text().get(), nasty);
  // _this, userName and password; markup leaking out of a text would change the number of
  // children.
  EXPECT_EQ(std::distance(login.children().begin(), login.children().end()), 3);

  // The reference value holds a quote and a tag end, which would break out of an attribute or add
  // an element if left as they are. The empty property list asks for all properties.
  std::string rp = BuildRetrievePropertiesEx({"PropertyCollector", "pc"},
                                             {"VirtualMachine", "vm-1\"/><x a=\""}, {});
  // Loading again discards the former tree, so `env` and `login` must not be used from here on.
  ASSERT_TRUE(doc.load_string(rp.c_str()));
  // The two first_child() steps are envelope and body; pugixml by default keeps no node for an XML
  // declaration, so one would not shift them.
  auto spec = doc.first_child().first_child().child("RetrievePropertiesEx").child("specSet");
  EXPECT_STREQ(spec.child("propSet").child("type").text().get(), "VirtualMachine");
  EXPECT_STREQ(spec.child("propSet").child("all").text().get(), "true");
  EXPECT_STREQ(spec.child("objectSet").child("obj").text().get(), "vm-1\"/><x a=\"");
  EXPECT_STREQ(spec.child("objectSet").child("obj").attribute("type").value(), "VirtualMachine");
  EXPECT_STREQ(spec.child("objectSet").child("skip").text().get(), "false");

  std::string named = BuildRetrievePropertiesEx({"PropertyCollector", "pc"},
                                                {"ResourcePool", "resgroup-1"}, {"name"});
  ASSERT_TRUE(doc.load_string(named.c_str()));
  // With a list of names, `all` turns false and the names go into pathSet. The third first_child()
  // is the method element.
  auto prop = doc.first_child().first_child().first_child().child("specSet").child("propSet");
  EXPECT_STREQ(prop.child("all").text().get(), "false");
  EXPECT_STREQ(prop.child("pathSet").text().get(), "name");
}

// A sweep's page as the simulator answers it: VMs by their dotted property names, and a token.
TEST(ParseObjectPage, ReadsTheSimulatorsViewPage) {
  auto page = ParseObjectPage(fixture("view_page_simulator.xml"), /*continued=*/false);
  ASSERT_OK(page);
  // A token means that more pages follow; the last page has an empty one, as the next test shows.
  EXPECT_EQ(page->token, "1");
  // Virtual machines go into `vms` and other objects into `entities`, so a page of VMs leaves the
  // latter empty.
  EXPECT_TRUE(page->entities.empty());
  ASSERT_EQ(page->vms.size(), 2u);
  const VirtualMachine& v = page->vms[0];
  EXPECT_EQ(v.self, (ManagedObjectReference{"VirtualMachine", "vm-57"}));
  EXPECT_EQ(v.name, "DC0_H0_VM0");
  // An optional compared with a plain value is unequal when empty, so a missing parent fails here
  // without a check of its own.
  EXPECT_EQ(v.parent, (ManagedObjectReference{"Folder", "folder-3"}));
  EXPECT_EQ(v.resourcePool, (ManagedObjectReference{"ResourcePool", "resgroup-22"}));
  EXPECT_EQ(v.host, (ManagedObjectReference{"HostSystem", "host-21"}));
  EXPECT_EQ(v.powerState, "poweredOn");
  // The config is put together from single properties such as config.hardware.numCPU, not read
  // from one nested element.
  ASSERT_TRUE(v.config);
  EXPECT_FALSE(v.config->template_);
  EXPECT_EQ(v.config->hardware.numCPU, 1);
  EXPECT_EQ(v.config->hardware.memoryMB, 32);
  EXPECT_FALSE(v.config->managedBy);
  std::vector<int64_t> disks;
  for (const auto& d : v.config->hardware.device) {
    if (d.kind == "VirtualDisk") disks.push_back(d.capacityInBytes);
  }
  EXPECT_EQ(disks, (std::vector<int64_t>{10737418240}));
  EXPECT_EQ(page->vms[1].self.Value, "vm-60");
}

TEST(ParseObjectPage, ReadsEntitiesAndTellsFaultsFromGarbage) {
  // Wraps a body in the least envelope the parser accepts, for answers that have no fixture.
  const auto envelope = [](std::string_view body) {
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<soapenv:Body>" +
           std::string(body) + "</soapenv:Body></soapenv:Envelope>";
  };
  // A later page has its own response element, ContinueRetrievePropertiesExResponse, which
  // `continued` tells the parser to expect. This one carries no token and holds two objects of
  // different types.
  auto last = ParseObjectPage(
      envelope("<ContinueRetrievePropertiesExResponse xmlns=\"urn:vim25\"><returnval>"
               "<objects><obj type=\"Folder\">group-v3</obj>"
               "<propSet><name>name</name><val>vm</val></propSet>"
               "<propSet><name>parent</name><val type=\"Datacenter\">datacenter-2</val></propSet>"
               "</objects><objects><obj type=\"Datacenter\">datacenter-2</obj>"
               "<propSet><name>name</name><val>DC0</val></propSet></objects>"
               "</returnval></ContinueRetrievePropertiesExResponse>"),
      /*continued=*/true);
  ASSERT_OK(last);
  EXPECT_EQ(last->token, "");
  EXPECT_TRUE(last->vms.empty());
  ASSERT_EQ(last->entities.size(), 2u);
  EXPECT_EQ(last->entities[0].self, (ManagedObjectReference{"Folder", "group-v3"}));
  EXPECT_EQ(last->entities[0].name, "vm");
  EXPECT_EQ(last->entities[0].parent, (ManagedObjectReference{"Datacenter", "datacenter-2"}));
  EXPECT_EQ(last->entities[1].name, "DC0");
  // The datacenter was sent without a parent property, so its parent stays empty and the page is
  // still valid.
  EXPECT_FALSE(last->entities[1].parent);

  // A fault is recognised as such on a later page as well.
  auto fault = ParseObjectPage(fixture("fault_not_found.xml"), /*continued=*/true);
  ASSERT_FALSE(fault);
  EXPECT_TRUE(fault.error().Is(kServerFault));
  // A property name the parser reads, with a value that is not a number: the whole page fails
  // instead of the CPU count becoming 0.
  const std::string bad_number = envelope(
      "<RetrievePropertiesExResponse xmlns=\"urn:vim25\"><returnval><objects>"
      "<obj type=\"VirtualMachine\">vm-1</obj><propSet><name>config.hardware.numCPU</name>"
      "<val>two</val></propSet></objects></returnval></RetrievePropertiesExResponse>");
  // The view page was read without error in the test before; here only the `continued` flag
  // differs, so the response element has to match it.
  const struct {
    const char* name;
    std::string xml;
    bool continued;
  } bad[] = {
      {"not SOAP", fixture("not_soap.html"), false},
      {"another answer", fixture("login.xml"), false},
      {"a first page where a later one was asked for", fixture("view_page_simulator.xml"), true},
      {"a number that is none", bad_number, false},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto got = ParseObjectPage(c.xml, c.continued);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(kServerFault)) << got.error().Text();
  }
}

TEST(ParseCreateContainerView, NamesTheView) {
  auto view = ParseCreateContainerView(
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soapenv:Body><CreateContainerViewResponse xmlns=\"urn:vim25\"><returnval "
      "type=\"ContainerView\">session[52b]52a</returnval></CreateContainerViewResponse>"
      "</soapenv:Body></soapenv:Envelope>");
  ASSERT_OK(view);
  // The value is kept character for character, brackets included, because later calls name the
  // view by it. The type comes from the attribute.
  EXPECT_EQ(*view, (ManagedObjectReference{"ContainerView", "session[52b]52a"}));
  // An answer without a view is an error, not an empty reference.
  EXPECT_FALSE(ParseCreateContainerView(fixture("login.xml")));
}

}  // namespace
}  // namespace pelorn::vcenter
