"""Krita itself continues a painting with one small stroke per save (bench/compare's long session).

  kritarunner -s krita_strokes -f main SOURCE.kra OUT_DIR COUNT

Opens SOURCE.kra, then COUNT times paints a 60 x 6 stroke on its layer "Paint 3" (the topmost paint
layer when there is no such layer), each beside the one before, and saves the document as
OUT_DIR/stroke-01.kra, stroke-02.kra, ... Run on a display (xvfb-run) with PYTHONPATH holding this folder.
"""

import sys

from krita import Krita


def main(args):
    source, out_dir, count = args[0], args[1], int(args[2])
    app = Krita.instance()
    app.setBatchmode(True)
    doc = app.openDocument(source)
    if doc is None:
        sys.stderr.write("cannot open %s\n" % source)
        return
    doc.setBatchmode(True)
    doc.waitForDone()
    layers = [n for n in doc.topLevelNodes() if n.type() == "paintlayer"]
    named = [n for n in layers if n.name() == "Paint 3"]
    node = named[0] if named else layers[-1]
    stroke = bytes([40, 200, 40, 255]) * (60 * 6)
    for i in range(count):
        node.setPixelData(stroke, 300 + 90 * (i % 8), 1500 + 90 * (i // 8), 60, 6)
        doc.refreshProjection()
        doc.waitForDone()
        if not doc.saveAs("%s/stroke-%02d.kra" % (out_dir, i + 1)):
            sys.stderr.write("cannot save stroke %d\n" % (i + 1))
            return
        doc.waitForDone()
    # Krita's own shutdown may abort without a GUI application; the saves are complete by now.
    sys.stdout.flush()
