#include "vcenter/soap_client.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "log/format.h"

namespace pelorn::vcenter {

// Attached as the cause when an answer lacks the object, so that absence can be told from a failed
// call.
const Error kNotFound{"object not found"};

namespace {

// A VirtualMachine with all its properties is tens of kilobytes; anything near this bound is
// not a vCenter answering us. curl hands the write callback inflated bytes, so a compressed
// answer meets the bound at its inflated size, however small it was on the wire.
constexpr size_t kMaxAnswer = 8u << 20;

// Receives one answer; too_large lets call distinguish a transfer stopped by the size bound from
// other curl failures.
struct Sink {
  std::string data;
  bool too_large = false;
};

size_t onData(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Tested before appending, so data stays within the bound. Returning 0 for a non-empty block
  // makes curl abort the transfer.
  if (sink->data.size() + len > kMaxAnswer) {
    sink->too_large = true;
    return 0;
  }
  sink->data.append(ptr, len);
  return len;
}

// "6.7.3" -> {6, 7}; nullopt when it does not start with two numbers.
std::optional<std::pair<int, int>> majorMinor(std::string_view v) {
  int major = 0, minor = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  // The end test must precede reading *p, because a plain "7" leaves p at the end of the text.
  if (ec != std::errc() || p == v.data() + v.size() || *p != '.') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, v.data() + v.size(), minor);
  if (ec2 != std::errc()) return std::nullopt;
  return std::make_pair(major, minor);
}

// The object `ref` names, out of the answer to its properties: an answer without it means the
// object is gone. The parsers do not know the reference they were asked about, so it is set here.
template <class Parse>
auto foundObject(const Result<std::string>& answer, const ManagedObjectReference& ref, Parse parse)
    -> Result<typename decltype(parse(*answer))::value_type::value_type> {
  if (!answer) return answer.error();
  auto object = parse(*answer);
  if (!object) return object.error();
  if (!*object) return Error::WithCause(ref.Text() + " not found", kNotFound);
  (*object)->self = ref;
  return std::move(**object);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<Client> c(new Client(std::move(options)));
  c->curl_.reset(curl_easy_init());
  if (!c->curl_) return Error("cannot set up an HTTP client");
  CURL* h = c->curl_.get();
  curl_easy_setopt(h, CURLOPT_URL, c->options_.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine: the session
  curl_easy_setopt(h, CURLOPT_USERAGENT, "pelorn");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, c->options_.insecure ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, c->options_.insecure ? 0L : 2L);
  if (!c->options_.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, c->options_.ca_file.c_str());
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, c->options_.connect_timeout.count())));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onData);
  return c;
}

Client::~Client() = default;

void Client::Close() {
  // The handle goes first because it still points at the header list. Later calls are refused by
  // the check at the top of call.
  curl_.reset();
  headers_.reset();
}

Result<std::string> Client::call(const std::string& envelope, bool logout) {
  if (!curl_) return Error("the vCenter connection is closed");
  CURL* h = curl_.get();

  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  milliseconds left = milliseconds::max();
  if (options_.deadline != std::chrono::steady_clock::time_point::max()) {
    left = std::chrono::duration_cast<milliseconds>(options_.deadline - now);
    // Logout gets its grace on top of whatever time is left: three seconds past the deadline, left
    // goes from -3000 to 0 and then to the full grace.
    if (logout) left = std::max(left, milliseconds(0)) + options_.logout_grace;
  }
  if (left <= milliseconds(0)) {
    transport_failed_ = true;
    return Error("the vCenter dialogue went past its deadline of " +
                 log::FormatDuration(options_.dialogue_timeout));
  }
  // The tighter bound wins: with 30 s per call and 4 s left, the request gets 4 s. The floor of 1
  // ms below matters because 0 would mean no limit.
  const milliseconds timeout = std::min(options_.call_timeout, left);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));

  std::string action = "SOAPAction: urn:vim25/" + version_;
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  list = curl_slist_append(list, action.c_str());
  // A header name without a value removes the header, so curl does not wait for a "100 Continue"
  // before sending a larger body.
  list = curl_slist_append(list, "Expect:");
  // curl stores only the pointer, so the member keeps the list alive during the request; the
  // previous call's list is freed here.
  headers_.reset(list);
  if (!list) return Error("out of memory");

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // The body is not copied either: envelope must live until the transfer ends, after which the
  // pointer is taken back.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) {
    transport_failed_ = true;
    if (sink.too_large) return Error("the vCenter answer is too large");
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A timeout shorter than call_timeout shows that the deadline had cut it, so the message names
    // the deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && timeout < options_.call_timeout) {
      msg += " (the vCenter dialogue reached its deadline of " +
             log::FormatDuration(options_.dialogue_timeout) + ")";
    }
    return Error("Post \"" + options_.url + "\": " + msg);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // SOAP faults arrive with status 500, so that body goes to the parser like a normal answer.
  if (status != 200 && status != 500) {
    transport_failed_ = true;
    return Error("Post \"" + options_.url + "\": HTTP status " + std::to_string(status));
  }
  return std::move(sink.data);
}

Status Client::Connect() {
  auto answer = call(BuildRetrieveServiceContent());
  if (!answer) return answer.error();
  auto content = noted(ParseServiceContent(*answer));
  if (!content) return content.error();
  content_ = std::move(*content);
  // Older servers may not know the newest namespace version; newer ones all speak 7.0.
  if (auto mm = majorMinor(content_.apiVersion); mm && *mm < std::make_pair(7, 0)) {
    // "6.7.3" gives 6.7, below 7.0, so later SOAPAction headers end in "6.7". A version that does
    // not parse leaves version_ unchanged.
    version_ = std::to_string(mm->first) + "." + std::to_string(mm->second);
  }
  return Ok();
}

Status Client::Login(std::string_view userName, std::string_view password) {
  if (content_.sessionManager.Value.empty()) {
    return Error("the vCenter service content names no session manager");
  }
  auto answer = call(BuildLogin(content_.sessionManager, userName, password));
  if (!answer) return answer.error();
  return noted(ParseLoginResponse(*answer));
}

Status Client::Logout() {
  if (content_.sessionManager.Value.empty()) {
    return Error("the vCenter service content names no session manager");
  }
  // The flag allows the session to be ended even after the dialogue has used up its time.
  auto answer = call(BuildLogout(content_.sessionManager), /*logout=*/true);
  if (!answer) return answer.error();
  return noted(ParseLogoutResponse(*answer));
}

Result<VirtualMachine> Client::RetrieveVirtualMachine(const ManagedObjectReference& ref) {
  // A failed call needs no check here, as foundObject passes its error on before parsing.
  return noted(foundObject(call(BuildRetrievePropertiesEx(content_.propertyCollector, ref, {})),
                           ref, ParseVirtualMachine));
}

Result<Folder> Client::RetrieveFolder(const ManagedObjectReference& ref) {
  return noted(foundObject(call(BuildRetrievePropertiesEx(content_.propertyCollector, ref, {})),
                           ref, ParseFolder));
}

Result<std::string> Client::RetrieveName(const ManagedObjectReference& ref) {
  // Asks for the name alone. foundObject does not fit, because a string has no self to fill in, so
  // the same checks are written out.
  auto answer = call(BuildRetrievePropertiesEx(content_.propertyCollector, ref, {"name"}));
  if (!answer) return answer.error();
  auto name = noted(ParseName(*answer));
  if (!name) return name.error();
  if (!*name) return Error::WithCause(ref.Text() + " not found", kNotFound);
  return std::move(**name);
}

Result<ManagedObjectReference> Client::CreateContainerView(const std::vector<std::string>& types) {
  if (content_.viewManager.Value.empty() || content_.rootFolder.Value.empty()) {
    return noted(Result<ManagedObjectReference>(
        Error("the vCenter service content names no view manager or root folder")));
  }
  auto answer = call(BuildCreateContainerView(content_.viewManager, content_.rootFolder, types));
  if (!answer) return answer.error();
  return noted(ParseCreateContainerView(*answer));
}

Status Client::DestroyView(const ManagedObjectReference& view) {
  auto answer = call(BuildDestroyView(view));
  if (!answer) return answer.error();
  return noted(ParseDestroyView(*answer));
}

Status Client::RetrieveView(const ManagedObjectReference& view,
                            const std::vector<PropertySpec>& specs, int maxObjects,
                            const std::function<Status(ObjectPage&)>& onPage) {
  // Well past any real vCenter's objects at the page size asked for; a server that keeps
  // handing out tokens is not walked for ever.
  const int64_t max_pages = std::max<int64_t>(16, 1'000'000 / std::max(maxObjects, 1));
  std::string envelope =
      BuildRetrieveViewProperties(content_.propertyCollector, view, specs, maxObjects);
  for (int64_t pages = 0; pages < max_pages; ++pages) {
    auto page = [&]() -> Result<ObjectPage> {
      auto answer = call(envelope);
      if (!answer) return answer.error();
      return noted(ParseObjectPage(*answer, pages > 0));
    }();
    if (!page) return page.error();
    std::string token = std::move(page->token);
    if (auto st = onPage(*page); !st) return st;
    if (token.empty()) return Ok();
    envelope = BuildContinueRetrievePropertiesEx(content_.propertyCollector, token);
  }
  transport_failed_ = true;
  return Error("the vCenter kept answering with more pages after " + std::to_string(max_pages));
}

}  // namespace pelorn::vcenter
