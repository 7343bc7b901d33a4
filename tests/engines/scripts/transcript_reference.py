"""Reference append-only transcript, written independently of the C++ one: Python's own
Unicode word regex, str.casefold and difflib's SequenceMatcher (every item indexed, no junk).

Reads a JSON list of dictations, each a list of steps [hypothesis, final] or ["REJECT"], and
writes, for each dictation, the list of pieces returned and the final state.
"""
import difflib
import json
import re
import sys

TOKEN = re.compile(r"\w+(?:['\u2019]\w+)*")


class Transcript:
    def __init__(self):
        self.visible = ""
        self.draft = ""
        self.finals = []

    def update(self, hypothesis, final):
        text = hypothesis.strip()
        if not text:
            return ""
        previous = self.draft
        suffix = ""
        if not previous:
            suffix = text
        elif text.startswith(previous):
            suffix = text[len(previous):]
        else:
            old = list(TOKEN.finditer(previous))
            new = list(TOKEN.finditer(text))
            matcher = difflib.SequenceMatcher(
                None, [m.group().casefold() for m in old], [m.group().casefold() for m in new], autojunk=False)
            for a, b, size in matcher.get_matching_blocks():
                if size and a + size == len(old):
                    suffix = text[new[b + size - 1].end():]
        piece = ""
        if suffix:
            if not previous and self.visible and not self.visible[-1].isspace():
                piece = " "
            self.draft = self.draft + suffix if previous else suffix.lstrip()
            piece += suffix
            self.visible += piece
        if final:
            self.finals.append(text)
            self.draft = ""
        return piece

    def reject(self):
        if self.draft:
            self.finals.append(self.draft)
            self.draft = ""

    def transcript(self):
        return " ".join(self.finals + [self.draft]).strip()


out = []
for steps in json.load(sys.stdin):
    t = Transcript()
    pieces = []
    for step in steps:
        if step == ["REJECT"]:
            t.reject()
            pieces.append("")
        else:
            pieces.append(t.update(step[0], step[1]))
    out.append({"pieces": pieces, "visible": t.visible, "draft": t.draft, "finals": t.finals,
                "transcript": t.transcript()})
json.dump(out, sys.stdout, ensure_ascii=False)
