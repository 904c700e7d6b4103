// Serving from the asset table, per request: expansion + response, beside handing out the raw bytes.
// Usage: ardil-serve-bench [SAMPLE_TEXT_FILE]
//   Measures the embedded /index.html and /logo.png and, given sample text, a page of the shipped page's
//   size (229,084 bytes) made from it, for the full-size figure while the embedded page may be smaller.
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <fstream>
#include <random>
#include <vector>

#include "assets.hpp"
#include "serve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median, p90;
};

template <class F>
Stats measure(F&& f, int rounds) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < 20; ++i) f();  // warm up
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

volatile std::size_t sink = 0;

void report(const char* name, const ardil::AssetTable& table, const char* path) {
  const ardil::Asset* a = table.find(path);
  if (!a) return;
  const std::string raw = *table.get(path);
  const std::string origin = "http://localhost:8787";
  const Stats served = measure([&] { sink = sink + ardil::serve_request(table, path, origin).body.size(); }, 2000);
  const Stats copied = measure(
      [&] {
        ardil::HttpResponse r;
        r.headers = {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", origin}};
        r.body = raw;
        sink = sink + r.body.size();
      },
      2000);
  std::printf("%-28s %8zu bytes (%7zu stored)  serve: median %8.1f us  p90 %8.1f us   raw bytes: median %6.1f us\n",
              name, raw.size(), a->size, served.median, served.p90, copied.median);
}

// A page of `size` bytes made from sample text (the front end's own sources): the sample once, then its
// lines in shuffled orders, so the page compresses about as well as a real one instead of repeating.
std::string synthetic_page(const std::string& sample_path, std::size_t size) {
  std::ifstream in(sample_path, std::ios::binary);
  std::vector<std::string> lines;
  std::string out = "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>Ardil IA</title>\n";
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line + "\n");
    out += lines.back();
  }
  if (lines.empty()) lines.push_back("<p>Ardil IA</p>\n");
  std::mt19937 rng(12345);
  while (out.size() < size) {
    std::shuffle(lines.begin(), lines.end(), rng);
    for (const std::string& l : lines) out += l;
  }
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const ardil::AssetTable& table = ardil::embedded_assets();
  std::size_t stored = 0;
  for (const ardil::Asset& a : table.entries()) stored += a.size;
  std::printf("embedded asset table: %zu files, %zu bytes stored\n", table.entries().size(), stored);
  report("embedded /index.html", table, "/index.html");
  report("embedded /logo.png", table, "/logo.png");

  if (argc < 2) return 0;
  const std::string page = synthetic_page(argv[1], 229084);
  std::string stream(BrotliEncoderMaxCompressedSize(page.size()), '\0');
  std::size_t size = stream.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, page.size(),
                        reinterpret_cast<const uint8_t*>(page.data()), &size, reinterpret_cast<uint8_t*>(stream.data()));
  stream.resize(size);
  const ardil::Asset entry{"/index.html", reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
                           page.size()};
  const ardil::AssetTable synthetic_table(std::span<const ardil::Asset>(&entry, 1), {});
  report("synthetic /index.html", synthetic_table, "/index.html");
  return 0;
}
