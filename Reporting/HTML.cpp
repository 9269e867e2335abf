/*
 * Writes an HTML report through a tag writer. THTMLWriter's constructor emits the doctype and a
 * closed head with HTMLTitle and StyleText, and leaves html and body open. Each table becomes a
 * table element of tr rows holding th or td cells, and Finish closes what is still open before
 * flushing.
 */
#include "Reporting/HTML.h"

std::string HTMLTitle;

namespace {

const char StyleText[] = "th { background-color: gold; }\r\n"
                         "td { background-color: lightyellow; padding: 10px; }\r\n"
                         ".sum {font-weight: bold; }\r\n"
                         "table { border-spacing: 2px; }";

// Closes the innermost tag when a block that opened it fails, keeping the
// block's own failure as the one that goes on.
template <typename TBlock> void WithTagClosed(TTagStreamWriter &Writer, TBlock Block) {
  try {
    Block();
  } catch (...) {
    try {
      Writer.CloseTag();
    } catch (...) {
    }
    throw;
  }
  Writer.CloseTag();
}

} // namespace

THTMLWriter::THTMLWriter(TOutputStream &Stream, const TEncoding &Encoding)
    : TTagStreamWriter(Stream, Encoding) {
  WriteLine("<!DOCTYPE html>");
  OpenTag("html");
  OpenTag("head");
  WithTagClosed(*this, [this] {
    AddClosedTag("meta", "charset=\"UTF-8\"");
    // HTMLTitle is read only here, so changing it later does not touch this document.
    AddText("title", HTMLTitle);
    AddText("style", StyleText);
  });
  OpenTag("body");
}

THTMLReportWriter::THTMLReportWriter(TOutputStream &Output)
    : FHTMLWriter(std::make_unique<THTMLWriter>(Output, TEncoding::UTF8())) {}

THTMLReportWriter::~THTMLReportWriter() = default;

void THTMLReportWriter::NewGroup(const std::string &Id, const std::string &Caption) {
  // An empty Id writes no attribute; any other is escaped before it goes between the quotes.
  FHTMLWriter->OpenTag("table", Id.empty() ? std::string()
                                           : "id=\"" + TTagStreamWriter::EscapeText(Id) + "\"");
  if (!Caption.empty())
    FHTMLWriter->AddText("caption", Caption);
}

void THTMLReportWriter::AddHeadings(const std::vector<std::string> &Strings) {
  FHTMLWriter->OpenTag("tr");
  WithTagClosed(*FHTMLWriter, [&] {
    for (const std::string &Heading : Strings)
      FHTMLWriter->AddText("th", Heading);
  });
}

void THTMLReportWriter::NewRow() {
  FHTMLWriter->OpenTag("tr");
}

void THTMLReportWriter::NewTotal() {
  // The class ties the row to the .sum rule of StyleText, which sets it in bold.
  FHTMLWriter->OpenTag("tr", "class=\"sum\"");
}

void THTMLReportWriter::AddValue(const std::string &Value) {
  FHTMLWriter->AddText("td", Value);
}

void THTMLReportWriter::EndRow() {
  FHTMLWriter->CloseTag();
}

void THTMLReportWriter::EndTotal() {
  FHTMLWriter->CloseTag();
}

void THTMLReportWriter::EndGroup() {
  FHTMLWriter->CloseTag();
}

void THTMLReportWriter::Finish() {
  // Closes body, html and any table or row left open, then flushes but leaves the stream open for
  // its owner.
  FHTMLWriter->CloseAllTags();
  FHTMLWriter->Stream().Flush();
}
