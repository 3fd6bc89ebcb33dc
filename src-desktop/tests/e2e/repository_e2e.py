#!/usr/bin/env python3
"""The repository view and its everyday git actions, tried on the real binary as a new user would.

Usage: repository_e2e.py PATH-TO-VANTREL

Every test starts the binary with fresh XDG folders and its own home folder (whose ".gitconfig"
holds the user's identity, as a new user's would), beside a bare "origin" repository, our clone of
it and a second clone that plays a colleague. The application is driven over its JSON-lines bridge
only; every answer is checked against what git itself says about the repositories afterwards.
"""

import json
import os
import subprocess
import sys
import unittest

import bridge_e2e

IDENTIFIER = bridge_e2e.IDENTIFIER
# Pushes, pulls and fetches start several git processes each; the sanitized build is slow.
ANSWER_LIMIT = 60.0
REJECTED = "The upstream has commits this branch does not have. Pull them, then push again."
STALE_SNAPSHOT = "The branch or staged changes changed. Review them and try again."


class Session:
    """One running application with an origin, our clone ("repo") and a colleague's clone ("other")."""

    def __init__(self):
        self.app = bridge_e2e.App()
        root = self.app.tmp.name
        with open(os.path.join(self.app.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Ann Example\n\temail = ann@example.com\n"
                    "[init]\n\tdefaultBranch = main\n")
        # Git as run here sees the same user configuration as the application, and no system file.
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.app.home,
                    "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C"}
        work = os.path.realpath(os.path.join(root, "work"))
        os.mkdir(work)
        self.origin = os.path.join(work, "origin.git")
        self.git(work, "init", "-q", "--bare", self.origin)
        seed = os.path.join(work, "seed")
        os.mkdir(seed)
        self.git(seed, "init", "-q")
        for i in range(5):
            self.append(os.path.join(seed, "a.txt"), f"line {i}\n")
            self.git(seed, "add", "-A")
            self.git(seed, "commit", "-q", "-m", f"commit {i}")
        self.write(os.path.join(seed, "b.txt"), "base\n")
        self.git(seed, "add", "-A")
        self.git(seed, "commit", "-q", "-m", "add b")
        self.git(seed, "push", "-q", self.origin, "main")
        self.git(work, "clone", "-q", self.origin, "repo")
        self.git(work, "clone", "-q", self.origin, "other")
        self.repo = os.path.join(work, "repo")
        self.other = os.path.join(work, "other")
        self.data = os.path.join(self.app.env["XDG_DATA_HOME"], IDENTIFIER)

    def finish(self):
        self.app.finish()

    # ---- git and files, directly ----------------------------------------------------------------

    def git(self, cwd, *args, check=True):
        done = subprocess.run(["git", *args], cwd=cwd, env=self.env, capture_output=True, text=True)
        if check and done.returncode != 0:
            raise AssertionError(f"git {' '.join(args)} failed in {cwd}: {done.stderr}")
        return done.stdout

    def ok(self, cwd, *args):
        """Whether git succeeds (for ref look-ups that are expected to fail)."""
        return subprocess.run(["git", *args], cwd=cwd, env=self.env, capture_output=True).returncode == 0

    def rev(self, cwd, name):
        return self.git(cwd, "rev-parse", "--verify", "--quiet", name).strip()

    def porcelain(self, cwd):
        return self.git(cwd, "status", "--porcelain=v1", "--untracked-files=all")

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    @staticmethod
    def append(path, text):
        with open(path, "a") as f:
            f.write(text)

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    # ---- the bridge ------------------------------------------------------------------------------

    def call(self, cmd, args=None):
        """The whole answer line of one command."""
        return self.app.call(cmd, args, ANSWER_LIMIT)

    def answer(self, cmd, args=None):
        """The value of a command that must succeed."""
        return self.app.ok(cmd, args, ANSWER_LIMIT)

    def refusal(self, cmd, args=None):
        """The error of a command that must fail."""
        return self.app.error(cmd, args, ANSWER_LIMIT)

    def commit(self, paths, subject, body=""):
        """Stages the paths (if any) and commits as the commit box does: context first, then its snapshot."""
        if paths:
            self.answer("stage_files", {"path": self.repo, "paths": paths, "stage": True})
        context = self.answer("get_commit_context", {"path": self.repo})
        self.answer("create_commit", {"path": self.repo, "input": {
            "subject": subject, "body": body, "amend": False, "signOff": False, "snapshot": context["snapshot"]}})
        return self.rev(self.repo, "HEAD")

    def archived(self):
        """The archived-branch store as it is on disk."""
        path = os.path.join(self.data, "archived-branches.json")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return json.load(f)


class RepositoryTest(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.finish)
        opened = self.s.answer("open_repository", {"path": self.s.repo})
        self.assertEqual(opened["path"], self.s.repo)
        self.assertEqual(opened["name"], "repo")
        self.assertEqual(opened["head"]["branch"], "main")
        self.assertEqual(opened["head"]["oid"], self.s.rev(self.s.repo, "HEAD"))
        self.assertEqual(opened["head"]["upstream"], "origin/main")

    def tearDown(self):
        # The application still ends cleanly after its git work: no child or task keeps it alive.
        app = self.s.app
        app.close_input()
        self.assertEqual(app.wait_exit(), ({"exit": 0}, 0), app.stderr_text())
        self.assertEqual(app.bad_lines, [], "standard output must carry only bridge lines")

    def test_openings_right_before_quitting_are_in_the_recent_list(self):
        # The list is written after the answer: two openings in quick succession and a quit right
        # after the second still leave both in the file, the newest first.
        self.s.answer("open_repository", {"path": self.s.other})
        self.s.answer("open_repository", {"path": self.s.repo})
        app = self.s.app
        app.close_input()
        self.assertEqual(app.wait_exit(), ({"exit": 0}, 0), app.stderr_text())
        with open(os.path.join(self.s.data, "recent-repositories.json")) as f:
            recents = json.load(f)
        self.assertEqual([entry["path"] for entry in recents], [self.s.repo, self.s.other])

    def test_status_diff_stage_commit_history_and_branches(self):
        s = self.s
        repo = s.repo
        version = s.git(repo, "--version").strip()
        self.assertEqual(s.answer("git_version"), version.removeprefix("git version "))

        # A tracked file changed and a new file: the status lists both, as git does.
        s.append(os.path.join(repo, "a.txt"), "more\n")
        s.write(os.path.join(repo, "new.txt"), "one\ntwo")
        self.assertEqual(s.porcelain(repo), " M a.txt\n?? new.txt\n")
        status = s.answer("get_status", {"path": repo})
        self.assertEqual(status["head"], {
            "oid": s.rev(repo, "HEAD"), "branch": "main", "upstream": "origin/main", "upstreamGone": False,
            "ahead": 0, "behind": 0, "unpublished": False})
        self.assertEqual(status["entries"], [
            {"path": "a.txt", "originalPath": None, "staged": None, "unstaged": "modified"},
            {"path": "new.txt", "originalPath": None, "staged": None, "unstaged": "untracked"}])

        # The unstaged patch is git's; the untracked file reads as an added file without a final newline.
        diff = s.answer("get_file_diff", {"path": repo, "target": {"kind": "unstaged", "path": "a.txt"}})
        self.assertEqual(diff, {"patch": s.git(repo, "diff", "--no-color", "--no-ext-diff", "-p", "-M", "--",
                                               "a.txt"), "binary": False})
        diff = s.answer("get_file_diff", {"path": repo, "target": {"kind": "untracked", "path": "new.txt"}})
        self.assertFalse(diff["binary"])
        self.assertEqual(diff["patch"], "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n"
                                        "+++ b/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n\\ No newline at end of file\n")
        no_index = subprocess.run(["git", "diff", "--no-index", "--no-color", "--", "/dev/null", "new.txt"],
                                  cwd=repo, env=s.env, capture_output=True, text=True).stdout
        self.assertEqual(diff["patch"][diff["patch"].index("@@"):], no_index[no_index.index("@@"):])

        # Stage both, unstage the new file again.
        self.assertIsNone(s.answer("stage_files", {"path": repo, "paths": ["new.txt", "a.txt"], "stage": True}))
        self.assertEqual(s.porcelain(repo), "M  a.txt\nA  new.txt\n")
        self.assertIsNone(s.answer("stage_files", {"path": repo, "paths": ["new.txt"], "stage": False}))
        self.assertEqual(s.porcelain(repo), "M  a.txt\n?? new.txt\n")

        # The commit box's context: the staged counts are git's numstat, the author is the user's.
        context = s.answer("get_commit_context", {"path": repo})
        self.assertEqual(context["stagedStats"], [{"path": "a.txt", "additions": 1, "deletions": 0}])
        self.assertEqual(s.git(repo, "diff", "--cached", "--numstat"), "1\t0\ta.txt\n")
        self.assertEqual(context["unstagedStats"], [])
        self.assertEqual(context["author"], {"name": "Ann Example", "email": "ann@example.com"})
        self.assertIsNone(context["authorError"])
        self.assertIsNone(context["committerError"])
        self.assertEqual(context["lastCommit"], {"subject": "add b", "body": "",
                                                 "author": {"name": "Ann Example", "email": "ann@example.com"}})
        self.assertFalse(context["operationInProgress"])
        self.assertIsInstance(context["snapshot"], str)

        before = s.rev(repo, "HEAD")
        commit_input = {"subject": "  Add more  ", "body": "\n  Why it matters.\n\n", "amend": False, "signOff": False,
                 "snapshot": context["snapshot"]}
        self.assertIsNone(s.answer("create_commit", {"path": repo, "input": commit_input}))
        head = s.rev(repo, "HEAD")
        self.assertEqual(s.rev(repo, "HEAD^"), before)
        self.assertEqual(s.git(repo, "log", "-1", "--format=%B", "HEAD"), "Add more\n\nWhy it matters.\n\n")
        self.assertEqual(s.git(repo, "show", "--name-only", "--format=", "HEAD"), "a.txt\n")
        self.assertEqual(s.porcelain(repo), "?? new.txt\n")

        # The snapshot the user saw before that commit no longer describes the branch.
        s.answer("stage_files", {"path": repo, "paths": ["new.txt"], "stage": True})
        commit_input["subject"] = "Add new"
        self.assertEqual(s.refusal("create_commit", {"path": repo, "input": commit_input}), STALE_SNAPSHOT)
        self.assertEqual(s.rev(repo, "HEAD"), head)
        self.assertEqual(s.porcelain(repo), "A  new.txt\n")
        s.commit([], "Add new")

        # The history in pages of 2 tiles git's own log of the same revisions.
        oids, parents = [], []
        skip = 0
        while True:
            page = s.answer("get_commits", {"path": repo, "skip": skip, "limit": 2})
            oids += [c["oid"] for c in page["commits"]]
            parents += [c["parents"] for c in page["commits"]]
            if not page["hasMore"]:
                self.assertLessEqual(len(page["commits"]), 2)
                break
            self.assertEqual(len(page["commits"]), 2)
            skip += 2
        log = s.git(repo, "log", "--branches", "--remotes", "--tags", "--date-order", "--format=%H %P",
                    "HEAD", "--").splitlines()
        self.assertEqual(len(oids), 8)
        self.assertEqual(oids, [line.split(" ")[0] for line in log])
        self.assertEqual(parents, [line.split(" ")[1:] if line.split(" ")[1:] != [""] else [] for line in log])
        first = s.answer("get_commits", {"path": repo, "skip": 0, "limit": 1})["commits"][0]
        self.assertEqual(first["refs"], ["HEAD -> refs/heads/main"])
        self.assertEqual(first["subject"], "Add new")

        # The branch list: ours two commits ahead of origin/main, which is the default branch.
        branches = s.answer("get_branches", {"path": repo})
        self.assertEqual(branches["defaultBranch"], "main")
        self.assertEqual(s.git(repo, "symbolic-ref", "refs/remotes/origin/HEAD").strip(), "refs/remotes/origin/main")
        [main] = branches["branches"]
        self.assertEqual((main["name"], main["oid"], main["upstream"], main["isHead"], main["worktree"]),
                         ("main", s.rev(repo, "main"), "origin/main", True, repo))
        self.assertEqual((main["ahead"], main["behind"]),
                         (int(s.git(repo, "rev-list", "--count", "origin/main..main")), 0))
        self.assertEqual(main["ahead"], 2)
        self.assertEqual([(r["remote"], r["name"], r["oid"]) for r in branches["remotes"]],
                         [("origin", "main", s.rev(repo, "origin/main"))])
        self.assertEqual([(w["path"], w["branch"], w["isMain"], w["changes"]) for w in branches["worktrees"]],
                         [(repo, "main", True, 0)])
        self.assertEqual(branches["stashes"], [])

    def test_branch_stash_push_pull_discard_and_reset(self):
        s = self.s
        repo = s.repo
        start = s.rev(repo, "HEAD")
        s.answer("create_branch", {"path": repo, "name": "work", "checkout": False})
        self.assertEqual(s.rev(repo, "refs/heads/work"), start)
        self.assertEqual(s.git(repo, "symbolic-ref", "HEAD").strip(), "refs/heads/main")
        s.answer("checkout_branch", {"path": repo, "name": "work", "remote": False})
        self.assertEqual(s.git(repo, "symbolic-ref", "HEAD").strip(), "refs/heads/work")

        # Stash a change, then pop it back by the stash's commit id.
        s.append(os.path.join(repo, "b.txt"), "stashed\n")
        s.answer("save_stash", {"path": repo, "worktree": repo, "input": {
            "message": "  wip  ", "includeUntracked": False, "keepIndex": False, "stagedOnly": False}})
        self.assertEqual(s.porcelain(repo), "")
        self.assertEqual(s.git(repo, "stash", "list", "--format=%gs"), "On work: wip\n")
        stashes = s.answer("get_branches", {"path": repo})["stashes"]
        self.assertEqual([(x["index"], x["oid"], x["baseOid"], x["message"]) for x in stashes],
                         [(0, s.rev(repo, "stash@{0}"), start, "On work: wip")])
        s.answer("apply_stash", {"path": repo, "worktree": repo, "oid": stashes[0]["oid"], "pop": True})
        self.assertEqual(s.git(repo, "stash", "list"), "")
        self.assertEqual(s.read(os.path.join(repo, "b.txt")), "base\nstashed\n")
        ours = s.commit(["b.txt"], "Ours on work")

        # Publish the branch, setting its upstream.
        s.answer("push", {"path": repo, "setUpstream": "origin"})
        self.assertEqual(s.git(s.origin, "rev-parse", "refs/heads/work").strip(), ours)
        self.assertEqual(s.git(repo, "config", "branch.work.remote").strip(), "origin")
        self.assertEqual(s.git(repo, "config", "branch.work.merge").strip(), "refs/heads/work")

        # The colleague adds to the branch first; our next push is refused and nothing moves there.
        s.git(s.other, "fetch", "-q")
        s.git(s.other, "switch", "-q", "work")
        s.write(os.path.join(s.other, "c.txt"), "theirs\n")
        s.git(s.other, "add", "c.txt")
        s.git(s.other, "-c", "user.name=Bob Example", "-c", "user.email=bob@example.com",
              "commit", "-q", "-m", "Theirs on work")
        s.git(s.other, "push", "-q")
        theirs = s.rev(s.other, "HEAD")
        s.append(os.path.join(repo, "a.txt"), "ours again\n")
        ours = s.commit(["a.txt"], "Ours again")
        self.assertEqual(s.refusal("push", {"path": repo}), REJECTED)
        self.assertEqual(s.git(s.origin, "rev-parse", "refs/heads/work").strip(), theirs)
        # The fetch after the refusal brought their commit in.
        self.assertEqual(s.rev(repo, "refs/remotes/origin/work"), theirs)

        # Pull merges their commit; the push then goes through.
        s.answer("pull", {"path": repo})
        merged = s.rev(repo, "HEAD")
        self.assertEqual(s.git(repo, "log", "-1", "--format=%P", "HEAD").split(), [ours, theirs])
        self.assertEqual(s.read(os.path.join(repo, "c.txt")), "theirs\n")
        self.assertEqual(s.porcelain(repo), "")
        s.answer("push", {"path": repo})
        self.assertEqual(s.git(s.origin, "rev-parse", "refs/heads/work").strip(), merged)

        # Discard a change and an untracked file, then undo it.
        s.append(os.path.join(repo, "a.txt"), "to discard\n")
        changed_a = s.read(os.path.join(repo, "a.txt"))
        s.write(os.path.join(repo, "junk.txt"), "junk\n")
        discarded = s.answer("discard_changes", {"path": repo, "worktree": repo, "paths": ["junk.txt", "a.txt"]})
        self.assertEqual(discarded["paths"], ["a.txt", "junk.txt"])
        self.assertIsNotNone(discarded["undo"])
        self.assertEqual(s.porcelain(repo), "")
        self.assertFalse(os.path.exists(os.path.join(repo, "junk.txt")))
        undone = s.answer("undo_discard", {"path": repo, "worktree": repo, "undo": discarded["undo"],
                                           "paths": discarded["paths"]})
        self.assertEqual(undone, {"restored": 2, "kept": 0})
        self.assertEqual(s.read(os.path.join(repo, "a.txt")), changed_a)
        self.assertEqual(s.read(os.path.join(repo, "junk.txt")), "junk\n")
        self.assertEqual(s.porcelain(repo), " M a.txt\n?? junk.txt\n")
        s.answer("discard_changes", {"path": repo, "worktree": repo, "paths": ["a.txt", "junk.txt"]})
        self.assertEqual(s.porcelain(repo), "")

        # A mixed reset two first-parent steps back: the branch and the index move, the files stay.
        target = s.rev(repo, "HEAD~2")
        leaving = int(s.git(repo, "rev-list", "--count", f"{target}..HEAD"))
        self.assertEqual(leaving, 3)
        self.assertEqual(s.answer("preview_reset", {"path": repo, "oid": target[:7]}),
                         {"leaving": leaving, "gaining": 0})
        files = {name: s.read(os.path.join(repo, name)) for name in ("a.txt", "b.txt", "c.txt")}
        s.answer("reset_to_commit", {"path": repo, "oid": target, "mode": "mixed"})
        self.assertEqual(s.rev(repo, "HEAD"), target)
        self.assertEqual(s.git(repo, "symbolic-ref", "HEAD").strip(), "refs/heads/work")
        self.assertEqual(s.git(repo, "diff", "--cached", "--name-only"), "")
        self.assertEqual(s.porcelain(repo), " M a.txt\n?? c.txt\n")
        self.assertEqual({name: s.read(os.path.join(repo, name)) for name in files}, files)
        # And back: the preview now gains what it left.
        self.assertEqual(s.answer("preview_reset", {"path": repo, "oid": merged}), {"leaving": 0, "gaining": leaving})
        s.answer("reset_to_commit", {"path": repo, "oid": merged, "mode": "mixed"})
        self.assertEqual(s.rev(repo, "HEAD"), merged)
        self.assertEqual(s.porcelain(repo), "")

    def test_merged_branch_clean_up_and_archived_flags(self):
        s = self.s
        repo = s.repo
        start = s.rev(repo, "HEAD")
        # A branch with work of its own, never merged.
        s.answer("create_branch", {"path": repo, "name": "work", "checkout": True})
        s.write(os.path.join(repo, "work.txt"), "work\n")
        s.commit(["work.txt"], "Unmerged work")
        s.answer("create_branch", {"path": repo, "name": "feature", "startPoint": start, "checkout": True})
        self.assertEqual(s.rev(repo, "HEAD"), start)
        self.assertEqual(s.git(repo, "symbolic-ref", "HEAD").strip(), "refs/heads/feature")
        s.write(os.path.join(repo, "feature.txt"), "feature\n")
        feature = s.commit(["feature.txt"], "Feature")
        s.answer("push", {"path": repo, "setUpstream": "origin"})
        self.assertEqual(s.git(s.origin, "rev-parse", "refs/heads/feature").strip(), feature)

        # Merged into main and pushed.
        s.answer("checkout_branch", {"path": repo, "name": "main", "remote": False})
        s.answer("merge_branch", {"path": repo, "name": "feature"})
        self.assertEqual(s.rev(repo, "main"), feature)
        s.answer("push", {"path": repo})
        self.assertEqual(s.git(s.origin, "rev-parse", "refs/heads/main").strip(), feature)

        # Archived flags are kept per repository path, in the order they were set.
        for name in ("feature", "work", "main"):
            self.assertIsNone(s.answer("set_branch_archived", {"path": repo, "name": name, "archived": True}))
        self.assertEqual(s.answer("list_archived_branches", {"path": repo}), ["feature", "work", "main"])
        self.assertIsNone(s.answer("set_branch_archived", {"path": repo, "name": "main", "archived": False}))
        self.assertEqual(s.archived(), {repo: ["feature", "work"]})

        # The clean-up preview offers the merged branch here and on the origin, and nothing else.
        preview = s.answer("preview_merged_branches", {"path": repo})
        self.assertEqual(preview["base"], {"fullRef": "refs/remotes/origin/main", "oid": feature})
        self.assertEqual(preview["unavailableRemotes"], [])
        candidates = preview["candidates"]
        self.assertEqual([(c["name"], c.get("remote"), c["oid"]) for c in candidates],
                         [("feature", None, feature), ("origin/feature", "origin", feature)])
        self.assertTrue(all(c["removeWorktree"] is False and "mergedInto" in c for c in candidates))

        results = s.answer("delete_branches", {"path": repo, "targets": candidates})
        self.assertEqual([(r["name"], r.get("remote"), r["deleted"], r["error"]) for r in results],
                         [("feature", None, True, None), ("origin/feature", "origin", True, None)])
        self.assertFalse(s.ok(repo, "show-ref", "--verify", "--quiet", "refs/heads/feature"))
        self.assertFalse(s.ok(repo, "show-ref", "--verify", "--quiet", "refs/remotes/origin/feature"))
        self.assertFalse(s.ok(s.origin, "show-ref", "--verify", "--quiet", "refs/heads/feature"))
        self.assertTrue(s.ok(repo, "show-ref", "--verify", "--quiet", "refs/heads/work"))
        self.assertTrue(s.ok(s.origin, "show-ref", "--verify", "--quiet", "refs/heads/main"))
        # The deleted branch lost its flag; the other keeps it.
        self.assertEqual(s.answer("list_archived_branches", {"path": repo}), ["work"])
        self.assertEqual(s.archived(), {repo: ["work"]})
        self.assertIsNone(s.answer("set_branch_archived", {"path": repo, "name": "work", "archived": False}))
        self.assertEqual(s.answer("list_archived_branches", {"path": repo}), [])
        self.assertEqual(s.archived(), {})

    def test_saving_a_working_file_from_a_stale_read_is_a_conflict(self):
        s = self.s
        repo = s.repo
        path = os.path.join(repo, "b.txt")
        first = s.answer("read_working_file", {"path": repo, "filePath": "b.txt"})
        self.assertEqual((first["path"], first["content"]), ("b.txt", "base\n"))
        saved = s.answer("save_working_file", {"path": repo, "original": first, "content": "edited\n"})
        self.assertEqual((saved["path"], saved["content"]), ("b.txt", "edited\n"))
        self.assertNotEqual(saved["revision"], first["revision"])
        self.assertEqual(s.read(path), "edited\n")
        self.assertEqual(s.porcelain(repo), " M b.txt\n")

        # The first read is stale now: its save is refused and the file keeps the saved text.
        self.assertEqual(s.refusal("save_working_file", {"path": repo, "original": first, "content": "lost\n"}),
                         "conflict")
        self.assertEqual(s.read(path), "edited\n")
        # So is a read whose file changed on disk afterwards, outside the application.
        s.append(path, "outside\n")
        self.assertEqual(s.refusal("save_working_file", {"path": repo, "original": saved, "content": "lost\n"}),
                         "conflict")
        self.assertEqual(s.read(path), "edited\noutside\n")
        self.assertEqual(sorted(os.listdir(repo)), [".git", "a.txt", "b.txt"], "no temporary file is left")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: repository_e2e.py PATH-TO-VANTREL")
    bridge_e2e.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
