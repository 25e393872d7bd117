// The opener plugin ("plugin:opener|..."): opens addresses and files with the system's default
// handler and shows items in the file manager, within the scopes of the call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/acl.hpp"
#include "host/command.hpp"
#include "host/json.hpp"
#include "host/plugin.hpp"
#include "host/result.hpp"

namespace host::plugins {

// What the opener does once a call is allowed. Each function blocks (it runs on the blocking pool)
// and fails with a short text.
struct OpenerActions {
  std::function<Status(const std::string& url)> open_url;    // the default handler of the address
  std::function<Status(const std::string& path)> open_path;  // the default handler of the file or folder
  std::function<Status(const std::vector<std::string>& paths)> reveal;  // show the items selected
};

// The desktop's own handlers (host/desktop_open.hpp): opening through the default handler, revealing
// in the file manager.
OpenerActions system_opener_actions();

// Test seam: opens nothing and appends one JSON line per action to `log_file`:
// {"action":"open_url","url":...}, {"action":"open_path","path":...}, {"action":"reveal","paths":[...]}.
OpenerActions recording_opener_actions(std::string log_file);

// Whether a file would start a program when handed to its default handler: a regular file whose
// content is a program (ELF, a "#!" script, a Windows program, a desktop entry, an archive kind that
// runs) or whose name says it is one (".exe", ".desktop", ...). The execute bit alone decides nothing.
bool is_program_file(const std::string& path);

struct OpenerOptions {
  // Installs the page script that sends links with target "_blank" (or clicked with Ctrl or Shift) to
  // open_url.
  bool link_handling = true;
  // The actions; unset: the system's.
  std::function<OpenerActions()> actions;
  // The admission authority whose scopes apply; unset: the running app's.
  std::shared_ptr<const CommandAuthority> authority;
  // The loopback file origin whose addresses are never opened; unset: the running app's.
  std::function<std::string()> file_origin;
};

// The plugin.
//  open_url {url, with}: the address must match a URL entry of the opener's scopes and `with` must be
//    absent; else "Not allowed to open url <url>". An address holding control characters, or one of the
//    app's loopback file origin (it carries the origin's secret), is refused whatever the scopes say.
//  open_path {path, with}: the path must match a path entry of the call's scopes and `with` must be
//    absent; else "Not allowed to open path <path>". A program file is never started: it is shown in
//    its folder instead.
//  reveal_item_in_dir {paths}: shows existing items selected in the file manager.
class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(OpenerOptions options = {});
  std::string name() const override { return "opener"; }
  bool handle(const std::string& command, CommandCall& call) override;
  std::vector<std::string> init_scripts() const override;

 private:
  // The opener's scopes for this call (its grants' command scopes and the global scope "opener").
  CallScope scope_of(const CommandCall& call) const;
  CommandTable commands();

  OpenerOptions options_;
  std::shared_ptr<const OpenerActions> actions_;
  CommandTable commands_;
};

// Whether `url` is an address of the loopback file origin `file_origin` ("http://127.0.0.1:<port>/<secret>",
// App::file_origin): such an address carries the origin's secret, which must never reach another
// program. False when `file_origin` is empty.
bool is_file_origin_address(const std::string& url, const std::string& file_origin);

// The page's global API member `opener` (window.__VORN__.opener).
std::string opener_global_api_script();
// The page script that hands link clicks to open_url.
std::string opener_link_handling_script();

}  // namespace host::plugins
