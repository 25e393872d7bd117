// The app origin: answers every page request from the embedded front end, with the page's policy.

#include "host/app.hpp"
#include "host/assets.hpp"

namespace host {


// The page's policy: the configured one completed with the page's hash sources, and with the
// loopback origin through which the file schemes reach the page.
std::string page_content_security_policy(const Context& context, const std::string& page_key,
                                         const std::string& file_origin) {
  ContentSecurityPolicy policy = context.csp;
  if (context.assets) {
    std::vector<std::string> scripts, styles;
    for (const auto& h : context.assets->hashes_for_page(page_key))
      (h.kind == CspHashSource::Kind::Script ? scripts : styles).emplace_back(h.text);
    policy.add_sources("script-src", scripts);
    policy.add_sources("style-src", styles);
  }
  if (!file_origin.empty()) {
    // An origin source names scheme, host and port; the secret path prefix is not part of it.
    auto scheme_end = file_origin.find("://");
    auto path_start = scheme_end == std::string::npos ? std::string::npos : file_origin.find('/', scheme_end + 3);
    std::string origin = file_origin.substr(0, path_start);
    const std::string sources[] = {origin};
    for (const char* d : {"img-src", "media-src", "connect-src"}) policy.add_sources(d, sources);
  }
  return policy.to_string();
}

SchemeHandler make_app_scheme_handler(App& app) {
  App* a = &app;
  return [a](SchemeRequest request, SchemeResponder respond) {
    SchemeResponse response;
    const Context& ctx = a->context();
    std::optional<AssetAnswer> answer;
    if (ctx.assets) answer = resolve_app_asset(*ctx.assets, request.path());
    if (!answer) {
      response.status = 404;
      response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      const std::string msg = "the entry page is missing from this build";
      response.body.assign(msg.begin(), msg.end());
      respond(std::move(response));
      return;
    }
    response.status = 200;
    response.headers.emplace_back("Content-Type", answer->mime);
    if (answer->is_html)
      response.headers.emplace_back("Content-Security-Policy",
                                    page_content_security_policy(ctx, answer->key, a->file_origin()));
    response.body = std::move(answer->bytes);
    respond(std::move(response));
  };
}

}  // namespace host
