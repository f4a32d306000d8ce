#!/usr/bin/python3
"""Generates the synthetic detection models that tests and quenvara_synthetic embed.

The real detection models are not distributed with the sources. These stand-ins
have exactly their interface -- input "images" float [batch, 3, height, width]
(planes red, green, blue, values 0 to 1: the order the
real detector was trained on), output "output0" float [batch, 22, N]
with N = (S/8)^2 + (S/16)^2 + (S/32)^2 -- and detect test patterns only: the
bounding box of the pure red, pure green and pure blue pixels of each image
(one channel above 0.9, the other two below 0.1) comes out as candidates 0, 1
and 2, with a chosen class and score; every other candidate is all zeros.

Needs Debian's python3-onnx:  /usr/bin/python3 generate_models.py [--out DIR]
"""

import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CLASS_COUNT = 18
# (name, plane index in the R, G, B input, default class, default score)
COLOURS = [("red", 0, 3, 0.9), ("green", 1, 1, 0.8), ("blue", 2, 7, 0.7)]
FAR = 1.0e6  # stands in for "no pixel" in the min reductions


def candidates(side):
    return (side // 8) ** 2 + (side // 16) ** 2 + (side // 32) ** 2


def build(side, classes, scores):
    nodes, inits = [], []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(op, inputs, name, **attrs):
        nodes.append(helper.make_node(op, inputs, [name], name=name, **attrs))
        return name

    const("hi", np.array(0.9, np.float32))
    const("lo", np.array(0.1, np.float32))
    const("one", np.array(1.0, np.float32))
    const("far", np.array(FAR, np.float32))
    const("half", np.array(0.5, np.float32))
    const("xs", np.arange(side, dtype=np.float32).reshape(1, 1, 1, side))
    const("ys", np.arange(side, dtype=np.float32).reshape(1, 1, side, 1))
    const("xs1", np.arange(1, side + 1, dtype=np.float32).reshape(1, 1, 1, side))
    const("ys1", np.arange(1, side + 1, dtype=np.float32).reshape(1, 1, side, 1))
    const("shape_b11", np.array([-1, 1, 1], np.int64))
    const("axis1", np.array([1], np.int64))
    for plane in range(3):
        const(f"start{plane}", np.array([plane], np.int64))
        const(f"end{plane}", np.array([plane + 1], np.int64))
        node("Slice", ["images", f"start{plane}", f"end{plane}", "axis1"], f"plane{plane}")

    anchors = []
    for (colour, plane, _, _), cls, score in zip(COLOURS, classes, scores):
        others = [p for p in range(3) if p != plane]
        bright = node("Greater", [f"plane{plane}", "hi"], f"{colour}_bright")
        dark_a = node("Less", [f"plane{others[0]}", "lo"], f"{colour}_dark_a")
        dark_b = node("Less", [f"plane{others[1]}", "lo"], f"{colour}_dark_b")
        both = node("And", [dark_a, dark_b], f"{colour}_dark")
        mask = node("And", [bright, both], f"{colour}_mask")
        m = node("Cast", [mask], f"{colour}_maskf", to=TensorProto.FLOAT)
        cols = node("ReduceMax", [m], f"{colour}_cols", axes=[2], keepdims=1)  # [b,1,1,W]
        rows = node("ReduceMax", [m], f"{colour}_rows", axes=[3], keepdims=1)  # [b,1,H,1]
        present = node("ReduceMax", [cols], f"{colour}_present", axes=[1, 2, 3], keepdims=1)

        def extent(profile, idx, idx1, axis_name):
            # min index where present, max index + 1 where present
            absent = node("Sub", ["one", profile], f"{colour}_{axis_name}_absent")
            far_absent = node("Mul", [absent, "far"], f"{colour}_{axis_name}_far")
            at = node("Mul", [profile, idx], f"{colour}_{axis_name}_at")
            lo_in = node("Add", [at, far_absent], f"{colour}_{axis_name}_lo_in")
            lo = node("ReduceMin", [lo_in], f"{colour}_{axis_name}_min", axes=[1, 2, 3], keepdims=1)
            hi_in = node("Mul", [profile, idx1], f"{colour}_{axis_name}_hi_in")
            hi = node("ReduceMax", [hi_in], f"{colour}_{axis_name}_max", axes=[1, 2, 3], keepdims=1)
            return lo, hi

        x0, x1 = extent(cols, "xs", "xs1", "x")
        y0, y1 = extent(rows, "ys", "ys1", "y")
        parts = []
        for label, a, b, op in (("cx", x0, x1, "centre"), ("cy", y0, y1, "centre"),
                                ("w", x0, x1, "size"), ("h", y0, y1, "size")):
            if op == "centre":
                s = node("Add", [a, b], f"{colour}_{label}_sum")
                v = node("Mul", [s, "half"], f"{colour}_{label}_raw")
            else:
                v = node("Sub", [b, a], f"{colour}_{label}_raw")
            gated = node("Mul", [v, present], f"{colour}_{label}_gated")
            parts.append(node("Reshape", [gated, "shape_b11"], f"{colour}_{label}"))
        onehot = np.zeros((1, CLASS_COUNT, 1), np.float32)
        onehot[0, cls, 0] = score
        const(f"{colour}_onehot", onehot)
        p = node("Reshape", [present, "shape_b11"], f"{colour}_present_b11")
        parts.append(node("Mul", [p, f"{colour}_onehot"], f"{colour}_scores"))
        anchors.append(node("Concat", parts, f"{colour}_anchor", axis=1))  # [b,22,1]

    stacked = node("Concat", anchors, "anchors", axis=2)  # [b,22,3]
    n = candidates(side)
    const("pads", np.array([0, 0, 0, 0, 0, n - len(COLOURS)], np.int64))
    nodes.append(helper.make_node("Pad", [stacked, "pads"], ["output0"], name="output0", mode="constant"))

    graph = helper.make_graph(
        nodes, f"synthetic_{side}",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["batch", 3, "height", "width"])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, ["batch", 4 + CLASS_COUNT, n])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="quenvara synthetic model generator")
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    return model


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    for colour, _, cls, score in COLOURS:
        parser.add_argument(f"--{colour}-class", type=int, default=cls)
        parser.add_argument(f"--{colour}-score", type=float, default=score)
    args = parser.parse_args()
    classes = [getattr(args, f"{c}_class") for c, *_ in COLOURS]
    scores = [getattr(args, f"{c}_score") for c, *_ in COLOURS]
    for cls in classes:
        if not 0 <= cls < CLASS_COUNT:
            parser.error(f"class {cls} is outside 0 to {CLASS_COUNT - 1}")
    for side in (320, 640):
        # Fixed serialisation so regenerating gives identical files.
        path = os.path.join(args.out, f"synthetic_{side}.onnx")
        with open(path, "wb") as f:
            f.write(build(side, classes, scores).SerializeToString(deterministic=True))
        print(path)


if __name__ == "__main__":
    main()
