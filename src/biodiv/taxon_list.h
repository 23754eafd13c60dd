// The species list the tagging pages pick from: scientific name (the key stored in
// observations), Chinese name, pinyin, English name, taxon rank and class. Read once at
// start from a CSV file (`species.path`) or, without one, from the list compiled into the
// program (taxa_cn.csv: mammals and ground birds that camera traps in Chinese reserves
// record most). Immutable after loading, so it may be read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace biodiv {

struct Species {
  std::string scientific;  // Catalogue of Life spelling: "Sus scrofa"
  std::string chinese;     // 野猪
  std::string pinyin;      // syllables separated by blanks, no tones: "ye zhu"
  std::string english;     // "Wild Boar"
  std::string rank;        // "species", "genus", ...
  std::string klass;       // "Mammalia", "Aves"
};

class SpeciesList {
 public:
  SpeciesList() = default;
  explicit SpeciesList(std::vector<Species> all);

  const std::vector<Species>& All() const { return all_; }
  // The entry of a scientific name (exact, case-insensitive), or nullptr.
  const Species* Find(std::string_view scientific) const;
  // Entries matching q, in list order: q (trimmed, case-insensitive) is a part of the
  // scientific, Chinese or English name or of the pinyin (blanks ignored), or a prefix of
  // the pinyin initials ("yz" finds 野猪, "ye" and "yezhu" too). An empty q matches all.
  std::vector<const Species*> Search(std::string_view q) const;

 private:
  std::vector<Species> all_;
  std::vector<std::string> keys_;      // lower-case scientific + "\n" + english + "\n" + pinyin without blanks
  std::vector<std::string> initials_;  // first letter of each pinyin syllable
};

// The CSV text: one species a line, six fields in the order of Species, separated by
// commas; fields may be quoted ("..." with "" for a quote). A first line whose first field is
// "scientific_name" is a header; blank lines are skipped. Raises kelog::Error naming the line
// when a line has not six fields, a scientific name is empty or repeated.
std::vector<Species> ParseSpeciesCsv(std::string_view text);

// The list compiled into the program.
std::string_view DefaultSpeciesCsv();

// The list of the CSV file at path, or the compiled-in list when path is empty. Raises
// kelog::Error when the file cannot be read or does not parse.
SpeciesList LoadSpecies(const std::string& path);

}  // namespace biodiv
