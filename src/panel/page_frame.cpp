// Page frame and alert box markup.
#include "panel/page_frame.hpp"

#include "shell/locale.hpp"

namespace {

// Both href and text go in as they are, so they must already be valid HTML.
std::string menuEntry(bool active, std::string_view href, std::string_view text) {
  std::string entry = active ? "<li class=\"active\">" : "<li>";
  entry += "<a href=\"";
  entry += href;
  entry += "\"> ";
  entry += text;
  entry += "</a></li>\n";
  return entry;
}

} // namespace

// The title lands in the visible page header, not in the title element, because the first half
// ends inside the open header div. It is inserted as HTML, unescaped.
std::string PageFrame::finalHead(std::string_view title) const {
  std::string head = head_before_title;
  head += title;
  head += head_after_title;
  return head;
}

// The script comes after the page's containers are closed, so elements such as app_container
// already exist when it runs.
std::string PageFrame::finalFooter(std::string_view script) const {
  std::string footer = footer_before_script;
  footer += script;
  footer += footer_after_script;
  return footer;
}

// Builds the four fixed pieces around a page's title, body and script. A caller joins finalHead(),
// its own body and finalFooter() in that order, since divs opened in the first are closed in the
// last. A page name matching no menu entry simply leaves all of them unmarked.
PageFrame initHTML(std::string_view page) {
  std::string configuration = tr("configuration");

  PageFrame frame;
  // Browsers cache the stylesheet and script under their full address, so raising the number after
  // "v=" makes them fetch a changed file.
  frame.head_before_title = "<!doctype html>\n"
                            "<html>\n"
                            "<head>\n"
                            "<title>Ostrevan</title>\n"
                            "<meta charset=\"UTF-8\">\n"
                            "<meta name=\"viewport\" content=\"width=device-width, "
                            "initial-scale=1.0\">\n"
                            "<link rel=\"stylesheet\" href=\"/style.css?v=1\" type=\"text/css\" "
                            "charset=\"utf-8\">\n"
                            "<script src=\"/ajax.js?v=3\"></script>\n"
                            "</head>\n"
                            "<body>\n"
                            "<div class=\"container\">\n"
                            "<div class=\"menu_vertical bg-primary fg-white\">\n"
                            "<div class=\"logo text-bold text-center\">\n"
                            "<h1><a href=\"/\" class=\"fg-white\">PALLUMET</a></h1>\n"
                            "<strong>Ostrevan</strong> v0.9.4\n"
                            "</div>\n"
                            "<nav>\n"
                            "<div></div>\n"
                            "<ul>\n";
  frame.head_before_title += menuEntry(page == "home", "/", "Home");
  frame.head_before_title += menuEntry(page == "config", "/config/", configuration);
  frame.head_before_title += menuEntry(page == "log", "/log/", "Log");
  frame.head_before_title += "</ul>\n"
                             "</nav>\n"
                             "</div>\n"
                             "<div class=\"page_content\">\n"
                             "<div class=\"page_header fs-md fg-primary\">";
  // Closes the header div and opens the body div; that one, the content div and the outer
  // container stay open for the footer.
  frame.head_after_title = "</div>\n"
                           "<div class=\"page_body\" id=\"app_container\">\n";
  // These three closing tags match the divs still open after the head; a div added there needs its
  // own closing tag here.
  frame.footer_before_script = "</div>\n"
                               "</div>\n"
                               "</div>\n";
  frame.footer_after_script = "\n<div class=\"copy\">&copy; Pallumet</div>\n"
                              "</body>\n"
                              "</html>\n";
  return frame;
}

// The style is an extra class name between the fixed ones: "success" gives the class list "alert
// success mb-md". The message is inserted as HTML, so plain text must be escaped beforehand.
std::string alert(std::string_view message, std::string_view style) {
  std::string box = "<div class=\"alert ";
  box += style;
  box += " mb-md\">";
  box += message;
  box += "</div>";
  return box;
}
