// A status reply with 1,000 and 10,000 peer elements (attributes c, rip, lip, mac, ls): built,
// serialised and parsed back with our library, and the same text parsed and written by pugixml
// in the same run. Cost should grow linearly with the number of peers.
//
// The serialise benchmarks write into a buffer kept across iterations, on both sides: a fresh
// 1 MB string per call measures glibc's choice to map such blocks anew (page faults), not the
// writer. The round trips use fresh strings and documents, as a status request does.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <string>

#include "xml/xml.h"

namespace {

// The reply as the status command builds it: server, client command, adapter, peers.
XML3::XML MakeStatusReply(int peers) {
  XML3::XML doc;
  XML3::XMLElement& root = *doc.GetRootElement();
  auto server = root.AddElement("server");
  server->vv("value").SetValueUInt(7654);
  server->vv("dhcp").SetValueUInt(0);
  for (const char* d : {"dhcp1", "dhcp2", "dhcp3", "dhcp4"}) server->vv(d).SetValueUInt(10);
  root.AddElement("e");
  auto dn = root.AddElement("dn");
  for (const char* a : {"cpname", "guid", "guidfh", "iid", "name"}) dn->vv(a);
  XML3::XMLElement list("peers");
  for (int i = 0; i < peers; ++i) {
    XML3::XMLElement peer("<peer />");
    peer.vv("c").SetValue("VirtualLan");
    peer.vv("rip").SetValue("203.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                            ":7654");
    peer.vv("lip").SetValue("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                            std::to_string(i % 256));
    peer.vv("mac").SetValue("AgAAAAAB\r\n");
    peer.vv("ls").SetValueUInt(1700000000u + static_cast<unsigned>(i));
    list.AddElement(std::move(peer));
  }
  root.AddElement(std::move(list));
  return doc;
}

void Finish(benchmark::State& state, size_t bytes) {
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ns_per_peer"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Xml3Build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MakeStatusReply(static_cast<int>(state.range(0))));
  Finish(state, 0);
}

void BM_Xml3Serialize(benchmark::State& state) {
  const XML3::XML doc = MakeStatusReply(static_cast<int>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text.clear();
    doc.Serialize(text);
    benchmark::DoNotOptimize(text.data());
  }
  Finish(state, text.size());
}

void BM_Xml3Parse(benchmark::State& state) {
  const std::string text = MakeStatusReply(static_cast<int>(state.range(0))).Serialize();
  for (auto _ : state) {
    XML3::XML doc;
    if (doc.Parse(text) != XML3::XML_ERROR::OK) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.GetRootElement().get());
  }
  Finish(state, text.size());
}

// Serialised and parsed back, as the reply travels from the service to the status text.
void BM_Xml3RoundTrip(benchmark::State& state) {
  const XML3::XML doc = MakeStatusReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XML3::XML back;
    back.Parse(doc.Serialize());
    benchmark::DoNotOptimize(back.GetRootElement().get());
  }
  Finish(state, 0);
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void BM_PugiParse(benchmark::State& state) {
  const std::string text = MakeStatusReply(static_cast<int>(state.range(0))).Serialize();
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) state.SkipWithError("pugixml parse failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  Finish(state, text.size());
}

void BM_PugiSerialize(benchmark::State& state) {
  const std::string text = MakeStatusReply(static_cast<int>(state.range(0))).Serialize();
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());
  StringWriter w;
  for (auto _ : state) {
    w.out.clear();
    doc.save(w, "\t");
    benchmark::DoNotOptimize(w.out.data());
  }
  Finish(state, w.out.size());
}

void BM_PugiRoundTrip(benchmark::State& state) {
  const std::string text = MakeStatusReply(static_cast<int>(state.range(0))).Serialize();
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size());
  for (auto _ : state) {
    StringWriter w;
    w.out.reserve(100000);
    doc.save(w, "\t");
    pugi::xml_document back;
    back.load_buffer(w.out.data(), w.out.size());
    benchmark::DoNotOptimize(back.first_child());
  }
  Finish(state, 0);
}

#define PEER_COUNTS \
  RangeMultiplier(10)->Range(1000, 10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Xml3Build)->PEER_COUNTS;
BENCHMARK(BM_Xml3Serialize)->PEER_COUNTS;
BENCHMARK(BM_PugiSerialize)->PEER_COUNTS;
BENCHMARK(BM_Xml3Parse)->PEER_COUNTS;
BENCHMARK(BM_PugiParse)->PEER_COUNTS;
BENCHMARK(BM_Xml3RoundTrip)->PEER_COUNTS;
BENCHMARK(BM_PugiRoundTrip)->PEER_COUNTS;

}  // namespace

BENCHMARK_MAIN();
