// The web UI's own HTTP answers (the generic handler): the entry page, the compliance text,
// the launch file of the site management tool, each site's provisioning file, the check of
// an uploaded configuration file, and the files offered once for download below /generic/.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qcnf_cvn.h"
#include "web.h"

// ---- provisioning files

using PlaceholderMap = std::map<std::string, std::string>;

// Lines of "name = value # comment"; the last line of a name wins.
void parse_placeholder_values(std::string_view text, PlaceholderMap* map);
// The built-in names (port, own address, the site's cloud id, user and password, the password
// as "******" unless with_password); they replace entries of the same name.
void set_builtin_placeholders(const QcnfCvnConnect_t& site, PlaceholderMap* map,
                              bool with_password);
// The template with every known "%NAME%" replaced, "%%" as "&#37;" and comment lines dropped;
// each unknown name is logged. site: the site id the lines name.
std::string expand_placeholders(std::string_view text, const PlaceholderMap& map, int site = 0);
// Replaces every occurrence from left to right; inserted text is never searched again.
void string_replace_all(std::string* text, std::string_view from, std::string_view to);
// The provisioning file of a site from the stored template and the site's values; nullopt
// when there is no template or a stored file cannot be read.
std::optional<std::string> create_kestrel_cfg(const QcnfCvnConnect_t* site, bool with_password);

// ---- the routes

// "/index.html", "/gdpr.txt", "/jws/", "/upload/" and "/generic/"; web_dir: "<cwd>/web".
std::vector<web::Route> appweb_generic_routes(const std::string& web_dir);
// The handler of those routes and of the per-site "/cfg/" routes.
void gen_ready(const web::Request& req, web::Response& res);
// The entry page for this HTTPS port.
std::string appweb_entry_page(uint16_t https_port);

// ---- files offered for one download (under the web mutex)

// Offers web/generic/<name> to the session of socket for one whole download within
// web_download_ttl, while that session's account still holds one of the bits of right (the
// right that asked for it); replaces an offer of the same name.
void appweb_offer_download(const std::string& name, web::SocketId socket, uint32_t right);
// Forgets the offers whose name matches (their files are about to be deleted).
void appweb_forget_downloads(bool (*match)(std::string_view name));
// "<cwd>/web/generic", where those files are.
std::string appweb_generic_folder();
// Deletes the files whose offer is older than web_download_ttl. now_ms: monotonic.
void appweb_downloads_sweep(uint64_t now_ms);
// Offers open now.
size_t appweb_downloads();

// ---- the launch of the site management tool (under the web mutex)

// A new pending launch for site cvn, asked for by the session of socket with its rights and
// the request's right; its ticket (never 0). The launch file is served only while that
// session's account still holds one of the bits of right, with no more rights than it has
// then.
uint32_t appweb_cvp_offer(int32_t cvn, web::SocketId socket, uint32_t rights, uint32_t right);
