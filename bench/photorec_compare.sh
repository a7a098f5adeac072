#!/usr/bin/env bash
# The deep scan side by side with PhotoRec, in one run:
#   1. throughput over the 1 GiB mixed disk (real files, zeros, random bytes, text) from the page cache, the
#      deep scan through the scan job and PhotoRec on the same image, with the ratio; and the deep scan over
#      1 GiB of zeros and 1 GiB of random bytes alone;
#   2. whole files found on a quick-formatted NTFS volume of real files, by each.
#
#   bench/photorec_compare.sh [BUILD_DIR]        (default: build-scanbench, else build)
#
# Targets: the deep scan at least 3 times PhotoRec's throughput and at least 1.5 GB/s on every image; at least
# as many whole files as PhotoRec on the reformatted volume. Exits 1 when a target is missed.
# Needs root (ntfs-3g FUSE mount for the volume), photorec (Debian package testdisk), ImageMagick, ffmpeg,
# ghostscript, zip, sqlite3 and mingw-w64 for the fixture files.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-}
if [[ -z $build ]]; then
  if [[ -d $root/build-scanbench ]]; then build=$root/build-scanbench; else build=$root/build; fi
fi
command -v photorec >/dev/null || { echo "photorec is missing (apt-get install testdisk)" >&2; exit 2; }
ninja -C "$build" velmora_bench_scan velmora_scan_tests >/dev/null

json=$(mktemp)
trap 'rm -f "$json"' EXIT
echo "== throughput (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
"$build/bench/velmora_bench_scan" --benchmark_filter='BM_DeepScan|BM_PhotoRec' \
  --benchmark_format=console --benchmark_out="$json" --benchmark_out_format=json
status=0
python3 - "$json" <<'EOF' || status=1
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def find(prefix):
    return next((b for n, b in runs.items() if n.startswith(prefix)), None)
deep = {i: find(f"BM_DeepScan/{i}/1/") for i in range(3)}
pr = find("BM_PhotoRecMixed")
ok = True
for i, name in enumerate(["mixed", "zeros", "random"]):
    b = deep[i]
    if b is None or "error_message" in b:
        print(f"deep scan {name}: not run"); ok = False; continue
    gbs = b["bytes_per_second"] / 1e9
    print(f"deep scan {name:6}: mean {gbs:.2f} GB/s, best {b['best_GB_per_s']:.2f} GB/s, {b['carved']:.0f} carved"
          + ("" if gbs >= 1.5 else "  (below 1.5 GB/s)"))
    ok &= gbs >= 1.5
if pr is None or "error_message" in pr:
    print("photorec: not run"); ok = False
else:
    p = pr["bytes_per_second"] / 1e9
    d = deep[0]["bytes_per_second"] / 1e9 if deep[0] else 0
    ratio = d / p if p else 0
    print(f"photorec mixed: mean {p:.2f} GB/s, best {pr['best_GB_per_s']:.2f} GB/s, {pr['recovered']:.0f} files")
    print(f"ratio deep scan / photorec (means): {ratio:.2f}" + ("" if ratio >= 3 else "  (below 3)"))
    print(f"ratio deep scan / photorec (bests): {pr.get('deep_scan_to_photorec_ratio', 0):.2f}")
    ok &= ratio >= 3
if deep[0] and "carvable_found_whole" in deep[0]:
    b = deep[0]
    theirs = f", PhotoRec {pr['carvable_found_whole']:.0f}" if pr and "carvable_found_whole" in pr else ""
    print(f"planted files of the kinds the table carves, given back whole: {b['planted_carvable']:.0f} planted,"
          f" deep scan {b['carvable_found_whole']:.0f}{theirs}")
sys.exit(0 if ok else 1)
EOF

echo "== whole files on a quick-formatted NTFS volume"
out=$("$build/core/velmora_scan_tests" --gtest_also_run_disabled_tests \
        --gtest_filter='DeepScanVsPhotoRec.*' 2>&1) || status=1
grep -E 'whole files found|deep scan (yes|no)|SKIPPED|Skipped' <<<"$out" || true
exit $status
