"""Writes test projects from seeds and compares every fast road of quorvel with the exact road.

Each seed gives one project (see tests/py/roads_gen.py); its roads are driven as in
tests/py/test_roads.py. A project on which a road differs is run once more to rule out a flake,
then shrunk while a road that differed still differs, and the smallest project is printed with
its seed, the roads that differ and the command that reproduces it.

    .venv/bin/python tools/fuzz_roads.py --seconds 600 --jobs 2     # as many seeds as fit
    .venv/bin/python tools/fuzz_roads.py --seeds 200 --start 1000  # seeds 1000..1199
    .venv/bin/python tools/fuzz_roads.py --seed 42                  # one seed, its project printed

Run it from the repository's root with the installed quorvel (`make setup`). The exit status is 1
when a road differed on some project.
"""

import argparse
import itertools
import os
import sys
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "py"))

import roads_gen
import test_roads


def describe(project, found) -> str:
    lines = [f"seed {project.seed}: {len(found)} road(s) differ from the exact road", project.text()]
    for road, (got, wanted) in sorted(found.items()):
        lines.append(test_roads.difference(road, got, wanted))
    lines.append(f"reproduce: .venv/bin/python tools/fuzz_roads.py --seed {project.seed}")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, help="stop starting new seeds after this long")
    parser.add_argument("--seeds", type=int, help="how many seeds to try (default: 100 without --seconds)")
    parser.add_argument("--start", type=int, default=0, help="the first seed")
    parser.add_argument("--seed", type=int, help="try this one seed and print its project")
    parser.add_argument("--jobs", type=int, default=1, help="projects driven side by side (default 1)")
    parser.add_argument("--no-shrink", action="store_true", help="print a failing project as written")
    parser.add_argument("--out", type=Path, help="also write each smallest failing project here, as seed-N.txt")
    args = parser.parse_args()
    # The roads' runs take the caller's environment, read here on the main thread.
    test_roads.CALLER_ENV.update(os.environ)
    test_roads.CALLER_ENV.pop("QUORVEL_EXACT_ROADS", None)
    if args.seed is not None:
        seeds = iter([args.seed])
        print(roads_gen.generate(args.seed).text())
    elif args.seconds is None:
        seeds = iter(range(args.start, args.start + (args.seeds or 100)))
    else:
        seeds = iter(range(args.start, args.start + args.seeds) if args.seeds else itertools.count(args.start))
    deadline = time.monotonic() + args.seconds if args.seconds else None
    lock = threading.Lock()
    tried, differing, smallest = 0, 0, {}
    if args.out:
        args.out.mkdir(parents=True, exist_ok=True)

    def one(seed):
        project = roads_gen.generate(seed)
        found = roads_gen.differences(project)
        if found:
            # Once more: a difference that does not come back is a flake of a loaded machine.
            again = roads_gen.differences(project)
            found = {road: pair for road, pair in again.items() if road in found}
        if found and not args.no_shrink:
            project, found = roads_gen.shrink(project, found)
        return project, found

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        running = set()
        while True:
            while len(running) < args.jobs and (deadline is None or time.monotonic() < deadline):
                seed = next(seeds, None)
                if seed is None:
                    break
                running.add(pool.submit(one, seed))
            if not running:
                break
            done, running = wait(running, return_when=FIRST_COMPLETED)
            for future in done:
                project, found = future.result()
                with lock:
                    tried += 1
                    if found:
                        differing += 1
                        key = project.text()
                        new = key not in smallest
                        smallest.setdefault(key, project.seed)
                        print(("NEW " if new else "again ") + describe(project, found), flush=True)
                        if new and args.out:
                            (args.out / f"seed-{project.seed}.txt").write_text(describe(project, found))
                    if tried % 20 == 0:
                        print(f"[{tried} projects tried, {differing} differed, {len(smallest)} distinct]",
                              flush=True)
    print(f"{tried} projects tried, {differing} differed, {len(smallest)} distinct smallest projects"
          + "".join(f"\n  seed {seed}" for seed in smallest.values()))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
