"""What readelf tells about a built binary."""
import subprocess


def needed(path):
    """The machine the binary is for, and its NEEDED libraries in order."""
    out = subprocess.run(["readelf", "-d", "-h", path], check=True,
                         capture_output=True, text=True).stdout
    libs = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines()
            if "(NEEDED)" in line]
    machine = next(line.split(":", 1)[1].strip() for line in out.splitlines()
                   if line.strip().startswith("Machine:"))
    return machine, libs
