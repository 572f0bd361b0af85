#include "vcenter/soap_xml.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <pugixml.hpp>

namespace pelorn::vcenter {

// Client::noted tests for this cause, so a fault answered by the server is not counted as a
// transport failure.
const Error kServerFault{"vCenter reported a fault"};

namespace {

// Written into requests; answers are matched by local name and not checked against it. The
// schema-instance namespace below is compared when an answer's xsi:type is looked up.
constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

// ---- building ----

// Text goes in through pugixml, which escapes it; nothing is pasted into markup by hand.
class Request {
 public:
  // Leaves body_ at the method element, so arguments appended there become its children. The
  // default namespace set on that element covers them too, which is why they are added without a
  // prefix.
  explicit Request(const char* method) {
    auto env = doc_.append_child("soapenv:Envelope");
    env.append_attribute("xmlns:soapenv") = kEnvelopeNs;
    env.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
    env.append_attribute("xmlns:xsi") = kXsiNs;
    body_ = env.append_child("soapenv:Body").append_child(method);
    body_.append_attribute("xmlns") = "urn:vim25";
  }
  pugi::xml_node Body() { return body_; }

  std::string Text() const {
    std::ostringstream out;
    // Raw format adds no indentation or line breaks, so the text values arrive exactly as they
    // were set.
    doc_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
  }

 private:
  pugi::xml_document doc_;
  // A handle into doc_, not a copy: nodes taken from Body() die with the Request.
  pugi::xml_node body_;
};

// The form vSphere expects for a reference: the kind in a plain `type` attribute, the identifier
// as text, as in type="VirtualMachine" around vm-42.
void appendRef(pugi::xml_node parent, const char* name, const ManagedObjectReference& ref) {
  auto n = parent.append_child(name);
  n.append_attribute("type") = ref.Type.c_str();
  n.text() = ref.Value.c_str();
}

void appendText(pugi::xml_node parent, const char* name, std::string_view text) {
  // The copy supplies the terminating zero that pugixml's setter needs and a string_view does not
  // promise.
  parent.append_child(name).text() = std::string(text).c_str();
}

// ---- parsing ----

// What one answer's tree may take, the parser's copy of the text included. A real answer of
// tens of kilobytes needs a megabyte or two; a few MiB of "<a/>" would need a hundred.
constexpr size_t kMaxTreeBytes = 16u << 20;

// pugixml's allocations are charged to the budget of the parse running on their thread, if
// any. Frees are not credited, which keeps the hook independent of the thread that frees: a
// parse allocates as it goes and frees only with its document.
thread_local size_t* tree_budget = nullptr;
// Kept apart from the parse status because a failed malloc also ends in out-of-memory; this flag
// tells a spent budget from that.
thread_local bool tree_over_budget = false;

// The hook serves all pugixml use in the process; with no budget set, as while requests are built,
// it is plain malloc. A refused request leaves the budget as it was: with 1000 bytes left, 400 is
// granted and leaves 600, then 700 is refused and 600 remain.
void* treeAllocate(size_t size) {
  if (tree_budget != nullptr) {
    if (size > *tree_budget) {
      tree_over_budget = true;
      return nullptr;  // pugixml ends the parse with status_out_of_memory
    }
    *tree_budget -= size;
  }
  return std::malloc(size);
}

void treeFree(void* p) { std::free(p); }

// The same malloc and free as pugixml's own, so installing them at any time is safe; done at
// load time, before any thread could be parsing.
[[maybe_unused]] const bool kTreeBudgetInstalled = [] {
  pugi::set_memory_management_functions(&treeAllocate, &treeFree);
  return true;
}();

// The parse of one answer under a fresh budget; `over` says whether the budget ran out.
pugi::xml_parse_result loadWithinBudget(pugi::xml_document& doc, std::string_view xml, bool& over) {
  size_t left = kMaxTreeBytes;
  tree_budget = &left;
  tree_over_budget = false;
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  tree_budget = nullptr;
  over = tree_over_budget;
  return parsed;
}

// "soapenv:Body" gives "Body", and "Body" stays as it is. The view points into the argument's
// characters, so for a node name it lasts as long as the document.
std::string_view localName(const char* qualified) {
  std::string_view n = qualified;
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is(const pugi::xml_node& n, std::string_view local) {
  return n.type() == pugi::node_element && localName(n.name()) == local;
}

// First match among direct children, else a null node. pugixml lets a null node be queried
// harmlessly, giving no children and empty text, so callers chain lookups without checking each
// step.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children()) {
    if (is(c, local)) return c;
  }
  return {};
}

// The namespace bound to `prefix` ("" for the default) at `n`, or nullptr.
const char* namespaceOf(pugi::xml_node n, std::string_view prefix) {
  std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // Walks from the element towards the root, so the nearest declaration wins, as XML scoping
  // requires.
  for (; n; n = n.parent()) {
    if (n.type() != pugi::node_element) continue;
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return nullptr;
}

// The xsi:type of an element, without its prefix; empty when it has none. Servers bind the
// schema-instance namespace to various prefixes ("xsi", "XMLSchema-instance").
std::string_view xsiType(const pugi::xml_node& n) {
  for (auto a : n.attributes()) {
    std::string_view name = a.name();
    auto colon = name.find(':');
    // An unprefixed `type` is ordinary data, such as the kind on a managed object reference, and
    // must not be taken for the schema type.
    if (colon == std::string_view::npos || name.substr(colon + 1) != "type") continue;
    auto prefix = name.substr(0, colon);
    // xmlns:type="..." declares a prefix that happens to be called "type"; it is no type
    // attribute.
    if (prefix == "xmlns") continue;
    const char* ns = namespaceOf(n, prefix);
    // The prefix counts by the namespace it is bound to. An unbound prefix is accepted just when
    // it is literally "xsi".
    if ((ns && std::strcmp(ns, kXsiNs) == 0) || (!ns && prefix == "xsi")) {
      return localName(a.value());
    }
  }
  return {};
}

// A missing attribute or a null node gives empty strings, not an error; callers that need a
// reference test Value.
ManagedObjectReference refOf(const pugi::xml_node& n) {
  return ManagedObjectReference{n.attribute("type").value(), n.text().get()};
}

// from_chars skips no whitespace, so it is trimmed first: " 4\n" gives 4. Empty text, "+4" and
// values outside Int's range are errors, never clamped; for int32_t, 2147483648 is refused.
template <class Int>
Result<Int> integer(const pugi::xml_node& n, std::string_view what) {
  std::string_view text = n.text().get();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
    text.remove_suffix(1);
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The second test catches trailing characters: "4x" converts to 4 without an error code, but
  // stops before the end.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error("malformed " + std::string(what) + " in the vCenter answer: \"" +
                 std::string(text) + "\"");
  }
  return v;
}

// The two spellings of true in XML Schema; other text, including an empty element, reads as false.
bool truth(const pugi::xml_node& n) {
  std::string_view t = n.text().get();
  return t == "true" || t == "1";
}

// The document and the element inside the SOAP Body; a Fault becomes an error caused by
// kServerFault.
struct Answer {
  pugi::xml_document doc;
  // Points into `doc`, so it is usable just while this Answer lives. Parsers therefore keep the
  // Answer as a local and copy values out before returning.
  pugi::xml_node response;
};

// Fills `out` and gives Ok when the body holds `want`. The fault is looked for first, since a
// faulted call carries no response element and would otherwise be reported as a missing one.
Status parseAnswer(std::string_view xml, std::string_view want, Answer& out) {
  bool over = false;
  auto parsed = loadWithinBudget(out.doc, xml, over);
  if (!parsed) {
    if (over) {
      out.doc.reset();  // the partial tree goes now, not with the caller's frame
      return Error("the vCenter answer is too large");
    }
    return Error(std::string("the vCenter answer is not XML: ") + parsed.description());
  }
  auto env = out.doc.document_element();
  if (!is(env, "Envelope")) return Error("the vCenter answer is not a SOAP envelope");
  auto body = child(env, "Body");
  if (!body) return Error("the vCenter answer has no SOAP body");
  if (auto fault = child(body, "Fault")) {
    std::string text = child(fault, "faultcode").text().get();
    std::string msg = child(fault, "faultstring").text().get();
    // The separator appears just when both parts exist: code "A" and string "B" give "A: B",
    // either one alone stands by itself.
    if (!msg.empty()) text += (text.empty() ? "" : ": ") + msg;
    if (auto detail = child(fault, "detail")) {
      for (auto d : detail.children()) {
        if (d.type() != pugi::node_element) continue;
        // The fault's kind is the xsi:type of the first element in the detail, or that element's
        // own name when it has no type; further elements are ignored.
        std::string_view kind = xsiType(d);
        if (kind.empty()) kind = localName(d.name());
        text += " (" + std::string(kind) + ")";
        break;
      }
    }
    if (text.empty()) text = "SOAP fault";
    return Error::WithCause(std::move(text), kServerFault);
  }
  out.response = child(body, want);
  if (!out.response) {
    return Error("the vCenter answer holds no " + std::string(want));
  }
  return Ok();
}

// The `objects` entries of a RetrievePropertiesEx answer's returnval.
std::vector<pugi::xml_node> objectsOf(const Answer& a) {
  // The handles refer to the Answer's tree and must not outlive it. An answer without a returnval
  // gives an empty list, which the parsers report as no object rather than as an error.
  std::vector<pugi::xml_node> out;
  for (auto rv : a.response.children()) {
    if (!is(rv, "returnval")) continue;
    for (auto o : rv.children()) {
      if (is(o, "objects")) out.push_back(o);
    }
  }
  return out;
}

// Devices other than disks keep just their kind. A disk without a capacity keeps 0, but an
// unreadable capacity is an error.
Result<VirtualDevice> parseDevice(const pugi::xml_node& n) {
  VirtualDevice d;
  d.kind = xsiType(n);
  if (d.kind != "VirtualDisk") return d;
  if (auto c = child(n, "capacityInBytes")) {
    auto v = integer<int64_t>(c, "capacityInBytes");
    if (!v) return v.error();
    d.capacityInBytes = *v;
  }
  if (auto b = child(n, "backing")) {
    d.backingKind = xsiType(b);
    if (auto f = child(b, "fileName")) d.backingFileName = f.text().get();
  }
  return d;
}

// Absent elements leave the struct's defaults, while one malformed number, even in a single disk,
// fails the whole config and with it the virtual machine.
Result<VirtualMachineConfigInfo> parseConfig(const pugi::xml_node& n) {
  VirtualMachineConfigInfo c;
  if (auto t = child(n, "template")) c.template_ = truth(t);
  if (auto hw = child(n, "hardware")) {
    if (auto x = child(hw, "numCPU")) {
      auto v = integer<int32_t>(x, "numCPU");
      if (!v) return v.error();
      c.hardware.numCPU = *v;
    }
    if (auto x = child(hw, "memoryMB")) {
      auto v = integer<int32_t>(x, "memoryMB");
      if (!v) return v.error();
      c.hardware.memoryMB = *v;
    }
    for (auto d : hw.children()) {
      if (!is(d, "device")) continue;
      auto dev = parseDevice(d);
      if (!dev) return dev.error();
      c.hardware.device.push_back(std::move(*dev));
    }
  }
  // managedBy stays unset unless the element is there, so callers can tell an unmanaged machine
  // from one whose key is empty.
  if (auto m = child(n, "managedBy")) {
    c.managedBy =
        ManagedByInfo{child(m, "extensionKey").text().get(), child(m, "type").text().get()};
  }
  return c;
}

// One property of a VirtualMachine, whole ("config") or by a dotted name ("config.template").
Status applyVmProperty(VirtualMachine& vm, std::string_view name, const pugi::xml_node& val) {
  auto config = [&vm]() -> VirtualMachineConfigInfo& {
    if (!vm.config) vm.config.emplace();
    return *vm.config;
  };
  if (name == "name") {
    vm.name = val.text().get();
  } else if (name == "parent") {
    vm.parent = refOf(val);
  } else if (name == "resourcePool") {
    vm.resourcePool = refOf(val);
  } else if (name == "config") {
    auto c = parseConfig(val);
    if (!c) return c.error();
    vm.config = std::move(*c);
  } else if (name == "runtime") {
    vm.powerState = child(val, "powerState").text().get();
    if (auto h = child(val, "host")) vm.host = refOf(h);
  } else if (name == "runtime.powerState") {
    vm.powerState = val.text().get();
  } else if (name == "runtime.host") {
    vm.host = refOf(val);
  } else if (name == "config.template") {
    config().template_ = truth(val);
  } else if (name == "config.hardware.numCPU") {
    auto v = integer<int32_t>(val, "numCPU");
    if (!v) return v.error();
    config().hardware.numCPU = *v;
  } else if (name == "config.hardware.memoryMB") {
    auto v = integer<int32_t>(val, "memoryMB");
    if (!v) return v.error();
    config().hardware.memoryMB = *v;
  } else if (name == "config.hardware.device") {
    auto& devices = config().hardware.device;
    for (auto d : val.children()) {
      if (d.type() != pugi::node_element) continue;
      auto dev = parseDevice(d);
      if (!dev) return dev.error();
      devices.push_back(std::move(*dev));
    }
  } else if (name == "config.managedBy") {
    config().managedBy =
        ManagedByInfo{child(val, "extensionKey").text().get(), child(val, "type").text().get()};
  }
  return Ok();
}

Result<VirtualMachine> parseVirtualMachine(const pugi::xml_node& o) {
  VirtualMachine vm;
  vm.self = refOf(child(o, "obj"));
  for (auto p : o.children()) {
    if (!is(p, "propSet")) continue;
    if (auto st = applyVmProperty(vm, child(p, "name").text().get(), child(p, "val")); !st) {
      return st.error();
    }
  }
  return vm;
}

EntityInfo parseEntity(const pugi::xml_node& o) {
  EntityInfo e;
  e.self = refOf(child(o, "obj"));
  for (auto p : o.children()) {
    if (!is(p, "propSet")) continue;
    std::string_view name = child(p, "name").text().get();
    if (name == "name") {
      e.name = child(p, "val").text().get();
    } else if (name == "parent") {
      e.parent = refOf(child(p, "val"));
    }
  }
  return e;
}

}  // namespace

std::string BuildRetrieveServiceContent() {
  Request r("RetrieveServiceContent");
  appendRef(r.Body(), "_this", {"ServiceInstance", "ServiceInstance"});
  return r.Text();
}

// The arguments follow the order of the vSphere schema, `_this` first; keep that order when
// changing a builder. Special characters in the password are escaped on output, so "a&b" travels
// as "a&amp;b".
std::string BuildLogin(const ManagedObjectReference& sessionManager, std::string_view userName,
                       std::string_view password) {
  Request r("Login");
  appendRef(r.Body(), "_this", sessionManager);
  appendText(r.Body(), "userName", userName);
  appendText(r.Body(), "password", password);
  return r.Text();
}

std::string BuildLogout(const ManagedObjectReference& sessionManager) {
  Request r("Logout");
  appendRef(r.Body(), "_this", sessionManager);
  return r.Text();
}

std::string BuildRetrievePropertiesEx(const ManagedObjectReference& propertyCollector,
                                      const ManagedObjectReference& obj,
                                      const std::vector<std::string>& pathSet) {
  Request r("RetrievePropertiesEx");
  appendRef(r.Body(), "_this", propertyCollector);
  auto spec = r.Body().append_child("specSet");
  auto prop = spec.append_child("propSet");
  // The property set is tied to an object type, so it takes the type of the very reference being
  // asked for.
  appendText(prop, "type", obj.Type);
  if (pathSet.empty()) {
    appendText(prop, "all", "true");
  } else {
    appendText(prop, "all", "false");
    for (const auto& p : pathSet) appendText(prop, "pathSet", p);
  }
  // The object set names one object and no traversal, so the server looks at that object and
  // nothing beneath it. `skip` is false so that the object itself is reported.
  auto os = spec.append_child("objectSet");
  appendRef(os, "obj", obj);
  appendText(os, "skip", "false");
  // An empty options element: the request sets no limit of its own on objects per answer.
  r.Body().append_child("options");
  return r.Text();
}

std::string BuildCreateContainerView(const ManagedObjectReference& viewManager,
                                     const ManagedObjectReference& container,
                                     const std::vector<std::string>& types) {
  Request r("CreateContainerView");
  appendRef(r.Body(), "_this", viewManager);
  appendRef(r.Body(), "container", container);
  for (const auto& t : types) appendText(r.Body(), "type", t);
  appendText(r.Body(), "recursive", "true");
  return r.Text();
}

std::string BuildDestroyView(const ManagedObjectReference& view) {
  Request r("DestroyView");
  appendRef(r.Body(), "_this", view);
  return r.Text();
}

std::string BuildRetrieveViewProperties(const ManagedObjectReference& propertyCollector,
                                        const ManagedObjectReference& view,
                                        const std::vector<PropertySpec>& specs, int maxObjects) {
  Request r("RetrievePropertiesEx");
  appendRef(r.Body(), "_this", propertyCollector);
  auto spec = r.Body().append_child("specSet");
  for (const auto& s : specs) {
    auto prop = spec.append_child("propSet");
    appendText(prop, "type", s.type);
    appendText(prop, "all", "false");
    for (const auto& p : s.pathSet) appendText(prop, "pathSet", p);
  }
  // The view itself is skipped; its "view" property leads to the objects it holds.
  auto os = spec.append_child("objectSet");
  appendRef(os, "obj", view);
  appendText(os, "skip", "true");
  auto traversal = os.append_child("selectSet");
  traversal.append_attribute("xsi:type") = "TraversalSpec";
  appendText(traversal, "name", "traverseView");
  appendText(traversal, "type", "ContainerView");
  appendText(traversal, "path", "view");
  appendText(traversal, "skip", "false");
  appendText(r.Body().append_child("options"), "maxObjects", std::to_string(maxObjects));
  return r.Text();
}

std::string BuildContinueRetrievePropertiesEx(const ManagedObjectReference& propertyCollector,
                                              std::string_view token) {
  Request r("ContinueRetrievePropertiesEx");
  appendRef(r.Body(), "_this", propertyCollector);
  appendText(r.Body(), "token", token);
  return r.Text();
}

Result<ServiceContent> ParseServiceContent(std::string_view xml) {
  Answer a;
  if (auto st = parseAnswer(xml, "RetrieveServiceContentResponse", a); !st) return st.error();
  auto rv = child(a.response, "returnval");
  if (!rv) return Error("the vCenter answer holds no service content");
  ServiceContent sc;
  if (auto pc = child(rv, "propertyCollector")) sc.propertyCollector = refOf(pc);
  if (auto sm = child(rv, "sessionManager")) sc.sessionManager = refOf(sm);
  sc.apiVersion = child(child(rv, "about"), "apiVersion").text().get();
  if (auto f = child(rv, "rootFolder")) sc.rootFolder = refOf(f);
  if (auto v = child(rv, "viewManager")) sc.viewManager = refOf(v);
  if (sc.propertyCollector.Value.empty()) {
    return Error("the vCenter service content names no property collector");
  }
  return sc;
}

Status ParseLoginResponse(std::string_view xml) {
  Answer a;
  return parseAnswer(xml, "LoginResponse", a);
}

Status ParseLogoutResponse(std::string_view xml) {
  Answer a;
  return parseAnswer(xml, "LogoutResponse", a);
}

Result<std::optional<VirtualMachine>> ParseVirtualMachine(std::string_view xml) {
  Answer a;
  if (auto st = parseAnswer(xml, "RetrievePropertiesExResponse", a); !st) return st.error();
  auto objects = objectsOf(a);
  if (objects.empty()) return std::optional<VirtualMachine>();
  const auto& o = objects.front();
  auto vm = parseVirtualMachine(o);
  if (!vm) return vm.error();
  return std::optional<VirtualMachine>(std::move(*vm));
}

// Same walk as for the virtual machine. A folder sent without a parent keeps nullopt, on which
// Vcenter::GetVMFolderPath ends its climb with an error.
Result<std::optional<Folder>> ParseFolder(std::string_view xml) {
  Answer a;
  if (auto st = parseAnswer(xml, "RetrievePropertiesExResponse", a); !st) return st.error();
  auto objects = objectsOf(a);
  if (objects.empty()) return std::optional<Folder>();
  const auto& o = objects.front();
  Folder f;
  f.self = refOf(child(o, "obj"));
  for (auto p : o.children()) {
    if (!is(p, "propSet")) continue;
    std::string_view name = child(p, "name").text().get();
    if (name == "name") {
      f.name = child(p, "val").text().get();
    } else if (name == "parent") {
      f.parent = refOf(child(p, "val"));
    }
  }
  return std::optional<Folder>(std::move(f));
}

// Searches the objects in turn and returns the first `name` property. A name that is present but
// empty comes back as an empty string, distinct from nullopt.
Result<std::optional<std::string>> ParseName(std::string_view xml) {
  Answer a;
  if (auto st = parseAnswer(xml, "RetrievePropertiesExResponse", a); !st) return st.error();
  for (const auto& o : objectsOf(a)) {
    for (auto p : o.children()) {
      if (is(p, "propSet") && std::string_view(child(p, "name").text().get()) == "name") {
        return std::optional<std::string>(child(p, "val").text().get());
      }
    }
  }
  return std::optional<std::string>();
}

Result<ManagedObjectReference> ParseCreateContainerView(std::string_view xml) {
  Answer a;
  if (auto st = parseAnswer(xml, "CreateContainerViewResponse", a); !st) return st.error();
  auto rv = child(a.response, "returnval");
  if (!rv || std::string_view(rv.text().get()).empty()) {
    return Error("the vCenter answer names no container view");
  }
  return refOf(rv);
}

Status ParseDestroyView(std::string_view xml) {
  Answer a;
  return parseAnswer(xml, "DestroyViewResponse", a);
}

Result<ObjectPage> ParseObjectPage(std::string_view xml, bool continued) {
  Answer a;
  const char* want =
      continued ? "ContinueRetrievePropertiesExResponse" : "RetrievePropertiesExResponse";
  if (auto st = parseAnswer(xml, want, a); !st) return st.error();
  ObjectPage page;
  for (const auto& o : objectsOf(a)) {
    if (std::string_view(child(o, "obj").attribute("type").value()) == "VirtualMachine") {
      auto vm = parseVirtualMachine(o);
      if (!vm) return vm.error();
      page.vms.push_back(std::move(*vm));
    } else {
      page.entities.push_back(parseEntity(o));
    }
  }
  page.token = child(child(a.response, "returnval"), "token").text().get();
  return page;
}

}  // namespace pelorn::vcenter
