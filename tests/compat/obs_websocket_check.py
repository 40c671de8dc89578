"""Runs corvane-live --headless against a real OBS and reads OBS's inputs back.

Started by obs-websocket-check.sh inside a network namespace that has only the loopback
interface. Three runs, each with a fresh OBS settings folder whose global.ini turns the
WebSocket server on: authentication on, authentication off, and a wrong password on the
program's side. Exit status 0 when every run behaves as expected.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import websocket  # Debian's python3-websocket

OBS_PORT = 4455
APP_PORT = 8765
OBS_PASSWORD = "Compat-Check-7f3Kq9"
WRONG_PASSWORD = "Not-The-Password-2Zr8"

# Two overlay sources, a browser source showing something else, and an input of another kind.
INPUTS = [
    ("Now Playing Overlay", "browser_source", {"url": f"http://127.0.0.1:{APP_PORT}/overlay?v=1",
                                               "width": 1920, "height": 1080}),
    ("Overlay Copy", "browser_source", {"url": f"http://localhost:{APP_PORT}/overlay?v=1"}),
    ("Chat Box", "browser_source", {"url": "http://192.168.1.20:8080/chat"}),
    ("Background", "color_source_v3", {"color": 4278190335}),
]
OVERLAYS = {"Now Playing Overlay": f"http://127.0.0.1:{APP_PORT}/overlay",
            "Overlay Copy": f"http://localhost:{APP_PORT}/overlay"}


def global_ini(auth_required, password):
    return ("[General]\nFirstRun=true\nLastVersion=486539266\n\n"
            "[Basic]\nSceneCollection=Corvane Check\nSceneCollectionFile=Corvane_Check\n"
            "Profile=Untitled\nProfileDir=Untitled\n\n"
            "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\n"
            f"ServerPort={OBS_PORT}\nAlertsEnabled=false\n"
            f"AuthRequired={'true' if auth_required else 'false'}\nServerPassword={password}\n")


def scene_collection():
    sources = []
    for name, kind, settings in INPUTS:
        unversioned = re.sub(r"_v\d+$", "", kind)
        sources.append({"id": unversioned, "versioned_id": kind, "name": name, "settings": settings})
    items = [{"name": name, "id": i + 1, "visible": True} for i, (name, _, _) in enumerate(INPUTS)]
    sources.append({"id": "scene", "versioned_id": "scene", "name": "Scene",
                    "settings": {"id_counter": len(items), "items": items}})
    return {"name": "Corvane Check", "current_scene": "Scene", "current_program_scene": "Scene",
            "scene_order": [{"name": "Scene"}], "sources": sources}


def make_obs_home(root, auth_required, password):
    folder = os.path.join(root, ".config", "obs-studio")
    os.makedirs(os.path.join(folder, "basic", "scenes"))
    with open(os.path.join(folder, "global.ini"), "w") as f:
        f.write(global_ini(auth_required, password))
    with open(os.path.join(folder, "basic", "scenes", "Corvane_Check.json"), "w") as f:
        json.dump(scene_collection(), f)
    return folder


def wait_for(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.25)
    raise RuntimeError(f"timed out after {seconds} s waiting for {what}")


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def stop(process, seconds=10):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class ObsClient:
    """Just enough obs-websocket 5 to read inputs back."""

    def __init__(self, port, password):
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=5)
        self.hello = json.loads(self.ws.recv())["d"]
        identify = {"rpcVersion": 1, "eventSubscriptions": 0}
        auth = self.hello.get("authentication")
        if auth:
            secret = base64.b64encode(hashlib.sha256((password + auth["salt"]).encode()).digest()).decode()
            identify["authentication"] = base64.b64encode(
                hashlib.sha256((secret + auth["challenge"]).encode()).digest()).decode()
        self.ws.send(json.dumps({"op": 1, "d": identify}))
        if json.loads(self.ws.recv())["op"] != 2:
            raise RuntimeError("OBS did not confirm the identification")

    def request(self, kind, data=None):
        request_id = str(uuid.uuid4())
        self.ws.send(json.dumps({"op": 6, "d": {"requestType": kind, "requestId": request_id,
                                                "requestData": data or {}}}))
        while True:
            message = json.loads(self.ws.recv())
            if message["op"] == 7 and message["d"]["requestId"] == request_id:
                return message["d"].get("responseData", {})

    def inputs(self):
        out = {}
        for item in self.request("GetInputList")["inputs"]:
            settings = self.request("GetInputSettings", {"inputName": item["inputName"]})["inputSettings"]
            out[item["inputName"]] = (item["inputKind"], settings.get("url", ""))
        return out

    def close(self):
        self.ws.close()


def run_program(program, cwd, env):
    """Runs corvane-live --headless until its readiness wait posts its status; its log lines."""
    app = subprocess.Popen([program, "--headless"], cwd=cwd, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []

    def read_log():
        for line in app.stdout:
            lines.append(line.rstrip("\n"))

    reader = threading.Thread(target=read_log)
    reader.start()
    try:
        # The status line comes once the OBS refresh has ended.
        wait_for(lambda: any("Running on this" in line or "Could not start" in line for line in list(lines))
                 or app.poll() is not None, 60, "corvane-live's status line")
    finally:
        stop(app)
        reader.join()
    return lines


def run_case(program, name, workdir, display, auth_required, program_password):
    print(f"\n=== {name} ===")
    root = tempfile.mkdtemp(prefix="case-", dir=workdir)
    obs_home = os.path.join(root, "obs-home")
    obs_folder = make_obs_home(obs_home, auth_required, OBS_PASSWORD)
    # The program reads the same global.ini as OBS, unless it is to hold a wrong password.
    dj_home = obs_home
    if program_password != OBS_PASSWORD:
        dj_home = os.path.join(root, "dj-home")
        make_obs_home(dj_home, auth_required, program_password)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME")}
    obs_env = dict(env, HOME=obs_home, DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1")
    obs_log = open(os.path.join(root, "obs.log"), "w")
    obs = subprocess.Popen(["obs", "--disable-shutdown-check", "--minimize-to-tray", "--multi",
                            "--collection", "Corvane Check"],
                           cwd=root, env=obs_env, stdout=obs_log, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: port_open(OBS_PORT) or obs.poll() is not None, 120, "OBS's WebSocket server")
        if obs.poll() is not None:
            obs_log.flush()
            with open(obs_log.name) as f:
                tail = "".join(f.readlines()[-5:])
            raise RuntimeError(f"OBS ended with status {obs.returncode}; the end of its log:\n{tail}")
        client = ObsClient(OBS_PORT, OBS_PASSWORD)
        print(f"OBS {client.request('GetVersion')['obsVersion']}, obs-websocket "
              f"{client.hello['obsWebSocketVersion']}, authentication "
              f"{'asked' if 'authentication' in client.hello else 'not asked'} in the Hello")
        print("settings files: global.ini " + ("present" if os.path.exists(os.path.join(obs_folder, "global.ini"))
                                               else "missing") +
              ", plugin_config/obs-websocket/config.json " +
              ("present" if os.path.exists(os.path.join(obs_folder, "plugin_config", "obs-websocket",
                                                        "config.json")) else "missing"))
        before = client.inputs()
        client.close()

        app_env = dict(env, HOME=dj_home, CORVANE_PORT=str(APP_PORT),
                       CORVANE_DATA_DIR=os.path.join(root, "data"))
        started_ms = int(time.time() * 1000)
        app_lines = run_program(program, root, app_env)
        ended_ms = int(time.time() * 1000)
        print("corvane-live --headless, its log:")
        for line in app_lines:
            print("  | " + line)

        client = ObsClient(OBS_PORT, OBS_PASSWORD)
        after = client.inputs()
        client.close()
    finally:
        stop(obs)
        obs_log.close()

    print(f"{'input':<22}{'kind':<18}{'address before':<42}address after")
    for input_name in sorted(after):
        kind, url = after[input_name]
        print(f"{input_name:<22}{kind:<18}{before[input_name][1]:<42}{url}")

    failures = []
    expect_rewrite = program_password == OBS_PASSWORD
    for input_name, base in OVERLAYS.items():
        url = after[input_name][1]
        match = re.fullmatch(re.escape(base) + r"\?v=1&startup=(\d{13})", url)
        if expect_rewrite:
            if not match:
                failures.append(f"{input_name} was not rewritten to {base}?v=1&startup=<ms>: {url}")
            elif not started_ms <= int(match.group(1)) <= ended_ms:
                failures.append(f"{input_name}: startup {match.group(1)} is not the time of this run")
        elif url != before[input_name][1]:
            failures.append(f"{input_name} changed although the password was wrong: {url}")
    for input_name in ("Chat Box", "Background"):
        if after[input_name] != before[input_name]:
            failures.append(f"{input_name} changed: {after[input_name]}")
    expected_line = ("OBS overlay sources refreshed: 2" if expect_rewrite else "OBS overlay refresh skipped: ")
    if not any(expected_line in line for line in app_lines):
        failures.append(f"no log line with '{expected_line}'")
    log_text = "\n".join(app_lines)
    leaked = [secret for secret in {OBS_PASSWORD, program_password} if secret in log_text]
    print(f"passwords in the program's log: {'FOUND' if leaked else 'none'}")
    if leaked:
        failures.append("a password appears in the program's log")
    for failure in failures:
        print("FAIL: " + failure)
    print(f"{name}: {'PASS' if not failures else 'FAIL'}")
    return not failures


def display_answers(display):
    return subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def start_xvfb(workdir):
    """An X server on the first free display from :140 (the machine is shared)."""
    for number in range(140, 200):
        display = f":{number}"
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        with open(os.path.join(workdir, f"xvfb{number}.log"), "w") as log:
            xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                    stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: xvfb.poll() is not None or display_answers(display), 20, f"Xvfb on {display}")
        except RuntimeError:
            pass
        if xvfb.poll() is None and display_answers(display):
            return xvfb, display
        stop(xvfb)
    raise RuntimeError("found no display for Xvfb")


def main():
    program = sys.argv[1]
    workdir = tempfile.mkdtemp(prefix="corvane-obs-check-")
    xvfb, display = start_xvfb(workdir)
    interfaces = ", ".join(name for _, name in socket.if_nameindex())
    print(f"network interfaces: {interfaces}; Xvfb on {display}; "
          f"OBS WebSocket on 127.0.0.1:{OBS_PORT}; control server on 127.0.0.1:{APP_PORT}")
    try:
        results = [
            run_case(program, "authentication on", workdir, display, True, OBS_PASSWORD),
            run_case(program, "authentication off", workdir, display, False, OBS_PASSWORD),
            run_case(program, "wrong password", workdir, display, True, WRONG_PASSWORD),
        ]
    finally:
        stop(xvfb)
    if all(results):
        shutil.rmtree(workdir, ignore_errors=True)
        print("\nall runs passed")
        return 0
    print(f"\nsome runs failed; files kept in {workdir}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
