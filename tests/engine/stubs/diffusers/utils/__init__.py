import stub_state


def export_to_video(frames, out, fps=16):
    stub_state.call("export_to_video", frames=len(frames), out=out, fps=fps)
    with open(out, "wb") as f:
        f.write(b"\x00\x00\x00\x18ftypmp42")
    return out
