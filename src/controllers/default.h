// The HTTP controller of the root page: renders views/index.tpl with the two fixed template
// values Website and Email. Stateless after construction, so one instance serves every request
// thread at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <httplib.h>

namespace controllers {

class MainController {
  public:
    // view_dir: the directory that holds index.tpl (views under the working directory).
    explicit MainController(std::string view_dir = "views");

    // GET /: status 200 and the rendered page. A template that cannot be read gives an empty body
    // and one line on the console; nothing else is affected.
    void Get(const httplib::Request& req, httplib::Response& res) const;

  private:
    std::string view_dir_;
};

// The two template values of the page.
inline constexpr std::string_view kWebsite = "cold-chain gateway";
inline constexpr std::string_view kEmail = "support@localhost";

// Text made safe inside HTML elements and attribute values.
std::string HtmlEscape(std::string_view text);

// Replaces each {{.Name}} (blanks allowed inside the braces) whose Name is in values by the
// HTML-escaped value; anything else is kept as written.
std::string RenderTemplate(std::string_view tpl, const std::map<std::string, std::string>& values);

// One line of the web server's console log (standard output), stamped like the log channels.
void Console(std::string_view level, std::string_view text);

}  // namespace controllers
