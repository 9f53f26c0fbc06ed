/*
 * Renders a snapshot of a registered target cache as an HTML table. Caches register and withdraw
 * through the setters, which share one mutex with the renderer. That mutex covers the copying out
 * of the cache, while the HTML is built from the copies after its release.
 */
#include "client/rpc/target/resolver_statuspage.h"

#include <unordered_map>

#include "client/base/html.h"
#include "client/rpc/target/target_cache.h"
#include "foundation/RESOLVER.pb.h"

namespace norvane {
namespace {

// The value name of the resolver schema's enumeration; empty for a value it does not define.
std::string ResultName(ResolveTargetResult result) {
  const google::protobuf::EnumValueDescriptor* value =
      resolver::ResolveTargetResult_descriptor()->FindValueByNumber(static_cast<int>(result));
  return value == nullptr ? std::string() : value->name();
}

}  // namespace

ResolverStatuspage::ResolverStatuspage() : StatusServerPage("/resolver", "Resolver") {}

ResolverStatuspage::~ResolverStatuspage() = default;

void ResolverStatuspage::SetTargetCache(TargetCache* cache) {
  MutexLock lock(&mutex_);
  cache_ = cache;
}

// Only the cache on display can take itself off: when A is set, then B, and A is destroyed, the
// page keeps showing B.
void ResolverStatuspage::ClearTargetCache(TargetCache* cache) {
  MutexLock lock(&mutex_);
  if (cache_ == cache) {
    cache_ = nullptr;
  }
}

std::string ResolverStatuspage::GenerateStatusPage(const std::string& sub_path) const {
  std::unordered_map<std::string, TargetCacheEntry> entries;
  std::string registry_resolution;
  {
    // Holding the lock across both reads keeps a cache that is withdrawing itself alive until they
    // finish. The pointer must not be used after this block.
    MutexLock lock(&mutex_);
    if (cache_ == nullptr) {
      return "";
    }
    entries = cache_->CopyEntries();
    registry_resolution = cache_->GetRegistryResolution();
  }
  std::string html = "<h2>Resolver Cache</h2><table class=\"mainTable\">\n";
  html +=
      "<tr style='font-weight: bold'><td>Target</td><td>Status</td><td>Endpoints</td>"
      "<td>Accessed</td></tr>";
  // Rows come in the unordered map's iteration order, so their order is unspecified.
  for (const auto& [key, entry] : entries) {
    html += "<tr class=\"mainTable\"><td>" + EscapeHtml(entry.target) + "</td><td>" +
            ResultName(entry.result) + "</td><td>[" +
            EscapeHtml(IpPortsToString(entry.endpoints, ", ")) + "]</td><td>" +
            (entry.accessed ? "true" : "false") + "</td></tr>";
  }
  html += "</table></p>Last registry target resolution result: " + EscapeHtml(registry_resolution);
  return html;
}

ResolverStatuspage* GetResolverStatuspage() {
  // Initialisation of a function-local static runs once, so concurrent first calls get the same
  // page.
  static ResolverStatuspage* page = new ResolverStatuspage();
  return page;
}

}  // namespace norvane
