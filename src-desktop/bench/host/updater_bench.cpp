// The updater's download of a 64 MiB package from the loopback feed with its signature check,
// against the same bytes fetched by plain libcurl and checked by `minisign -V`, side by side.
//
//   bench_host_services --benchmark_filter=Paired   (medians and the median ratio facility/direct)

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "../support/git_repos.hpp"
#include "host/updater/facility.hpp"
#include "http/client.hpp"
#include "os/process.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_forge.hpp"
#include "support/update_signing.hpp"

namespace {

// Builds once per process a 64 MiB package of seeded pseudo-random bytes, its signature and a
// loopback TLS feed serving it, then times the updater facility's download with its signature
// check against a plain HTTP fetch written to disk and checked by a separate minisign process.
// Feed holds this shared state, and feed() builds it on first use, before the paired loop starts.
constexpr std::size_t package_bytes = 64 * 1024 * 1024;

struct Feed {
  Feed() {
    // The fixed seed gives the same package bytes, and so the same signature, on every run.
    std::mt19937_64 random(7);
    package.resize(package_bytes);
    // Eight bytes are written per step, and 64 MiB is a multiple of eight, so every byte of the
    // package is filled.
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
      const auto word = random();
      std::memcpy(package.data() + i, &word, 8);
    }
    // The signature is made once here, so neither timed form pays for signing.
    signature = update_signing::sign(update_signing::committed_key(), dir.path(), package);
    server.route({.path = "/packages/vantrel", .answers = {{.status = 200, .body = package}}});
    options.public_key = update_signing::committed_key().build_key();
    options.current_version = "0.1.3";
    // The extra CA file makes the client accept the fake server's certificate, and connect_to
    // sends requests for updates.test to the loopback server.
    options.http = {.extra_ca_file = server.ca_file(), .connect_to = {server.connect_to("updates.test")}};
  }

  os_test::TempDir dir;
  test_support::FakeForge server{test_support::Tls{{"updates.test"}}};
  std::string package;
  std::string signature;
  host::updater::FacilityOptions options;
};

Feed& feed() {
  static Feed f;
  return f;
}

void Paired_DownloadAndVerify(benchmark::State& state) {
  auto& f = feed();
  const host::updater::Facility facility(f.options);
  const host::updater::FeedUpdate update{.version = "0.2.0", .url = "https://updates.test/packages/vantrel",
                                         .signature = f.signature};
  const http::Client plain(f.options.http);
  const auto file = f.dir / "direct.bin";
  const auto signature_file = f.dir / "direct.bin.minisig";
  // The signature file is written once, outside both timed forms, so only the direct form's
  // download, package write and minisign run are measured.
  std::ofstream(signature_file) << f.signature;
  auto direct = [&] {
    // The 512 MiB body limit is well above the 64 MiB package, so the limit never cuts the
    // download short.
    const auto answer = plain.send({.url = update.url, .max_body_bytes = 512 * 1024 * 1024});
    if (!answer || answer->body.size() != package_bytes) throw std::runtime_error("the direct download failed");
    std::ofstream(file, std::ios::binary) << answer->body;
    auto checked = os::run_blocking(os::Command("minisign").args(
        {"-V", "-q", "-p", update_signing::committed_key().public_file.string(), "-m", file.string(), "-x",
         signature_file.string()}));
    if (!checked || !checked->status.success()) throw std::runtime_error("minisign refused the package");
  };
  auto measured = [&] {
    const auto bytes = facility.download(update, {});
    if (!bytes || bytes->size() != package_bytes) throw std::runtime_error("the facility's download failed");
  };
  bench_support::paired(state, direct, measured, "facility_ms");
}
BENCHMARK(Paired_DownloadAndVerify)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
