/*
 * Serves the species list search for GET only. It matches q through the list's Search, pages the
 * matches in memory, and returns each species' names, rank and class, with total counting all
 * matches.
 */
#include "base/endpoint.h"
#include "biodiv/api_ui_biodiv.h"
#include "common/paging.h"
#include "common/reply.h"
#include "ruta/error.h"

namespace biodiv {

apiSpecies::apiSpecies() {
  base::InitOrDie(*this, "/api/ui/species",
                  {ruta::PurposeEntry("物种名录"), base::TokenParam(),
                   ruta::TextArg("q", "中文名、拼音首字母、学名或英文名"), base::PageParam(), base::LimitParam(),
                   ruta::HelpParam()});
}

void apiSpecies::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& a) {
    if (r.method != "GET") throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
    std::vector<const Species*> found = species->Search(a.FirstString("q"));
    const common::PageWindow page = common::ListPage(a);
    boost::json::array list;
    // Walks the page window over the matches: offset 20 with limit 10 over 25 matches gives items
    // 20..24. A negative offset, or one past the end, gives an empty list.
    for (int64_t i = page.offset; i >= 0 && i < static_cast<int64_t>(found.size()) && i < page.offset + page.limit; ++i) {
      const Species& s = *found[static_cast<size_t>(i)];
      boost::json::object o;
      o["scientific_name"] = s.scientific;
      o["chinese_name"] = s.chinese;
      o["pinyin"] = s.pinyin;
      o["english_name"] = s.english;
      o["rank"] = s.rank;
      o["class"] = s.klass;
      list.push_back(std::move(o));
    }
    boost::json::object data;
    data["total"] = static_cast<int64_t>(found.size());
    data["list"] = std::move(list);
    common::ReplyOk(std::move(data));
  });
}

}  // namespace biodiv
