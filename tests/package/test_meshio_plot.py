"""meshio both ways (VTU, XDMF time series) and plots of the bundled example."""

import matplotlib
import meshio
import numpy as np
import pytest

import kivo
from support.child_process import run_kivo


def test_to_meshio_and_back_through_vtu(tmp_path, estuary):
    exported = kivo.to_meshio(estuary, step=4)
    assert [(block.type, len(block.data)) for block in exported.cells] == [
        ("triangle", 598),
        ("quad", 156),
        ("line", 35),
    ]
    meshio.write(tmp_path / "e.vtu", exported)
    back = meshio.read(tmp_path / "e.vtu")
    assert back.points.tobytes() == kivo.points(estuary).tobytes()
    depth = kivo.values(estuary.group("water depth"), 4)
    assert back.point_data["water depth"].tobytes() == depth.tobytes()
    assert back.point_data["velocity"].tobytes() == kivo.values(estuary.group("velocity"), 4).tobytes()
    manning = kivo.values(estuary.group("Manning n"))
    numbers = kivo.face_numbers(estuary)
    assert back.cell_data["Manning n"][0].tobytes() == manning[numbers[3]].tobytes()

    mesh = kivo.from_meshio(back)
    assert (mesh.vertex_count, mesh.face_count, mesh.edge_count) == (504, 754, 35)
    assert kivo.values(mesh.group("water depth")).tobytes() == depth.tobytes()
    order = np.concatenate([numbers[3], numbers[4]])
    assert kivo.values(mesh.group("Manning n")).tobytes() == manning[order].tobytes()


def test_from_meshio_leaves_out_volumes_with_a_warning():
    source = meshio.Mesh(np.eye(4)[:, :3], [("tetra", np.array([[0, 1, 2, 3]])), ("triangle", np.array([[0, 1, 2]]))])
    with pytest.warns(kivo.DataLossWarning, match="1 tetra cells"):
        mesh = kivo.from_meshio(source)
    assert mesh.face_count == 1


def test_an_xdmf_time_series_holds_every_step(tmp_path, estuary):
    with pytest.warns(kivo.DataLossWarning, match="the 35 edges left out"):
        kivo.write_xdmf_series(estuary, tmp_path / "series.xdmf")
    depth = estuary.group("water depth")
    with meshio.xdmf.TimeSeriesReader(str(tmp_path / "series.xdmf")) as reader:
        points, cells = reader.read_points_cells()
        assert reader.num_steps == 7
        for step in range(7):
            time, point_data, _cell_data = reader.read_data(step)
            assert time == depth.dataset_time(step)
            assert point_data["water depth"].tobytes() == kivo.values(depth, step).tobytes()
            assert point_data["bed elevation"].tobytes() == kivo.values(estuary.group("bed elevation")).tobytes()
    assert points.tobytes() == kivo.points(estuary).tobytes()
    assert [block.type for block in cells] == ["triangle", "quad"]


@pytest.fixture
def river(tmp_path):
    """Two triangles and three edges with a 3-step vertex group and a 3-step edge group."""
    mesh = kivo.from_arrays([[0, 0], [1, 0], [1, 1], [0, 1]], [[0, 1, 2], [0, 2, 3]], [[0, 1], [1, 2], [2, 3]])
    level = mesh.add_group("level", file=str(tmp_path / "r.ply"))
    discharge = mesh.add_group("discharge", location=kivo.KIVO_DataLocation.DataOnEdges, file=str(tmp_path / "r.ply"))
    for step in range(3):
        level.add_data(kivo.value_array(np.arange(4.0) + step), step * 0.5)
        discharge.add_data(kivo.value_array(np.array([1.0, 2.0, 3.0]) * (step + 1)), step * 0.5)
    return mesh


@pytest.mark.parametrize("faces", [True, False])
def test_edges_go_to_a_second_xdmf_series_or_alone_to_the_first(tmp_path, river, faces):
    mesh = river if faces else kivo.from_arrays(kivo.points(river), (), [[0, 1], [1, 2], [2, 3]])
    if not faces:
        discharge = mesh.add_group("discharge", location=kivo.KIVO_DataLocation.DataOnEdges, file="r.ply")
        for step in range(3):
            discharge.add_data(kivo.value_array(kivo.values(river.group("discharge"), step)), step * 0.5)
        kivo.write_xdmf_series(mesh, tmp_path / "lines.xdmf")
        lines = tmp_path / "lines.xdmf"
    else:
        with pytest.warns(kivo.DataLossWarning, match="the 3 edges and the edge groups 'discharge' left out"):
            kivo.write_xdmf_series(mesh, tmp_path / "faces_only.xdmf")
        kivo.write_xdmf_series(mesh, tmp_path / "faces.xdmf", edges_path=tmp_path / "edges.xdmf")
        with meshio.xdmf.TimeSeriesReader(str(tmp_path / "faces.xdmf")) as reader:
            assert [block.type for block in reader.read_points_cells()[1]] == ["triangle"]
            assert reader.read_data(2)[1]["level"].tolist() == [2, 3, 4, 5]
        lines = tmp_path / "edges.xdmf"
    with meshio.xdmf.TimeSeriesReader(str(lines)) as reader:
        _points, cells = reader.read_points_cells()
        assert [(block.type, block.data.tolist()) for block in cells] == [("line", [[0, 1], [1, 2], [2, 3]])]
        for step in range(3):
            time, point_data, cell_data = reader.read_data(step)
            assert time == step * 0.5 and cell_data["discharge"][0].tolist() == [step + 1, 2 * step + 2, 3 * step + 3]
            assert ("level" in point_data) == faces
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_an_xdmf_series_replaces_a_file_only_once_written_whole(tmp_path, river, monkeypatch):
    target, edges = tmp_path / "s.xdmf", tmp_path / "e.xdmf"
    target.write_text("before")
    target.chmod(0o640)
    kivo.write_xdmf_series(river, target, edges_path=edges)
    assert target.stat().st_mode & 0o777 == 0o640 and "<Xdmf" in target.read_text()
    written = edges.read_bytes()

    def failing(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(meshio.xdmf.TimeSeriesWriter, "write_data", failing)
    target.write_text("before")
    with pytest.raises(OSError, match="disk full"):
        kivo.write_xdmf_series(river, target, edges_path=edges)
    assert target.read_text() == "before" and edges.read_bytes() == written
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.xdmf", "s.xdmf"]
    with pytest.raises(ValueError, match="the file of the faces"):
        kivo.write_xdmf_series(river, target, edges_path=tmp_path / "." / "s.xdmf")


@pytest.mark.parametrize("group", [None, "water depth", "Manning n", "velocity"])
def test_plots_are_drawn_with_a_labelled_colour_bar(tmp_path, estuary, group):
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ax = kivo.plot(estuary, group, step=3, edges=True, arrows=True)
    figure = ax.figure
    colour_bar = figure.axes[-1]
    assert colour_bar is not ax and colour_bar.get_ylabel().startswith(
        "z" if group is None else ("|" if group == "velocity" else group)
    )
    if group == "water depth":
        assert colour_bar.get_ylabel() == "water depth [m], t = 3 h from 2026-03-14T06:00:00"
    figure.savefig(tmp_path / "p.png")
    image = plt.imread(tmp_path / "p.png")
    plt.close(figure)
    inside = image[image.shape[0] // 4 : 3 * image.shape[0] // 4, image.shape[1] // 8 : image.shape[1] // 2, :3]
    assert inside.std() > 0.05  # not blank


def test_kivo_plot_on_the_command_line(tmp_path):
    example = str(kivo.examples.path("estuary.ply"))
    result = run_kivo("plot", example, "--group", "velocity", "--step", "-1", "-o", str(tmp_path / "v.png"), text=True)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "v.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    result = run_kivo("plot", example, "--group", "nothing", "-o", str(tmp_path / "n.png"), text=True)
    assert result.returncode == 1 and "no group 'nothing'" in result.stderr and "Traceback" not in result.stderr
