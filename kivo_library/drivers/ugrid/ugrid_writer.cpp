// Writing UGRID: CF-1.9 / UGRID-1.0 in the naming xugrid uses, as NetCDF-4.
//
//   int mesh2d                        the topology (mesh1d for a mesh of edges only)
//   mesh2d_nNodes, _nEdges, _nFaces, _nMax_face_nodes, two, time[N]   dimensions
//   double mesh2d_node_x/_y[/_z](mesh2d_nNodes)
//   int mesh2d_face_nodes(mesh2d_nFaces, mesh2d_nMax_face_nodes)    start_index 0, _FillValue -1
//   int mesh2d_edge_nodes(mesh2d_nEdges, two)                        start_index 0
//   double <group>(time, <element dimension>)   one step per chunk, zlib level 1, NaN fill;
//          vectors as <group>_x and <group>_y; one-step groups without a time axis
//          have no time dimension
//   double time(time)                 "hours since <reference time>" (or "hours")
//   int projected_coordinate_system   epsg, EPSG_code, crs_wkt
// Groups whose steps (or reference time) differ get their own time dimension.
#include "ugrid_format.hpp"

#include "../../core/error.hpp"
#include "../../core/file_io.hpp"
#include "ugrid_layout.hpp"

#include <hdf5.h>
#include <netcdf_mem.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace kivo::ugrid {
namespace {

// Gives every libnetcdf failure in the writer the error code for a failed save; `what` names the
// item being written, so the message points at it.
void checkWrite(int code, const std::string& what) { check(code, what, Err_FailToWriteToDisk); }

// Picks the coordinate naming in define(): longitude and latitude in degrees when true,
// projection_x/y_coordinate when false. WKT is recognised by its opening keyword, a PROJ string by
// a part that may stand anywhere in it.
bool isGeographic(std::string_view projection) {
  return projection == "EPSG:4326" || projection.starts_with("GEOGCS") || projection.starts_with("GEOGCRS") ||
         projection.find("+proj=longlat") != std::string_view::npos;
}

// Reads the number of an "EPSG:<digits>" string: "EPSG:28992" gives 28992, while WKT, PROJ
// strings, a bare "EPSG:" and anything with a non-digit give nullopt.
std::optional<long long> epsgCode(std::string_view projection) {
  // 15 characters leave at most 10 digits after the prefix, so the sum below cannot overflow a
  // long long. It can still exceed an int, which define() checks before it writes the number.
  if (!projection.starts_with("EPSG:") || projection.size() > 15 || projection.size() == 5) return std::nullopt;
  long long code = 0;
  for (char c : projection.substr(5)) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

// NetCDF names may hold any UTF-8 but '/' and control characters, and no trailing blanks.
std::string variableName(std::string_view wanted) {
  std::string name;
  // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would
  // otherwise be negative, compare below 0x20 and turn into '_'.
  for (char c : wanted) name += (c == '/' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7f) ? '_' : c;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // A name of blanks only has been stripped to nothing by now, and NetCDF takes no empty name.
  if (name.empty()) name = "data";
  return name;
}

// The standard name of one component of a vector: sea_water_velocity -> sea_water_x_velocity, wind -> x_wind.
std::string componentStandardName(const std::string& name, char axis) {
  // Splits at the last underscore and puts the axis between the halves: "sea_water" + "_x" +
  // "_velocity". A name without an underscore gets the axis in front instead.
  const std::size_t last = name.rfind('_');
  if (last == std::string::npos) return std::string(1, axis) + "_" + name;
  return name.substr(0, last) + "_" + axis + name.substr(last);
}

// Writes one mesh and its groups into an open NetCDF file that is in define mode. The constructor
// settles the kind of mesh and which groups go in; define() then creates dimensions, variables and
// attributes and keeps their ids in the members, and putGeometry() and putData() fill the
// variables through those ids. The Writer holds the mesh by reference and its groups by plain
// pointer, so the mesh must outlive it. It neither opens nor closes the file.
class Writer {
public:
  Writer(const KIVO_Mesh& mesh, int nc) : mesh_(mesh), nc_(nc) {
    // A mesh with edges and no faces is a 1D network. One with nodes alone counts as 2D, with an
    // empty face dimension.
    twoDimensional_ = mesh.faceCount() > 0 || mesh.edgeCount() == 0;
    for (const auto& group : mesh.groups) {
      if (group->location == DataOnVolumes) {
        warn(Warn_InvalidElements,
             "group " + group->name + " lies on volumes, which UGRID files do not hold; not written");
        continue;
      }
      // Data on edges or faces forces the matching dimension to exist even if the mesh has no such
      // elements, so that defineGroup() finds a dimension for the group.
      if (group->location == DataOnEdges) edgeData_ = true;
      if (group->location == DataOnFaces) twoDimensional_ = true;
      groups_.push_back(group.get());
    }
    name_ = twoDimensional_ ? "mesh2d" : "mesh1d";
  }

  // The order is fixed: chunking, compression and fill values have to be set before nc_enddef, and
  // the put methods need the ids that define() stores.
  void write() {
    define();
    checkWrite(nc_enddef(nc_), "ending the definitions");
    putGeometry();
    putData();
  }

private:
  int defineDimension(const std::string& name, std::size_t length) {
    int id = -1;
    // A length of 0 is NC_UNLIMITED: such a dimension stays empty.
    checkWrite(nc_def_dim(nc_, name.c_str(), length, &id), "dimension " + name);
    return id;
  }

  // An empty dimension list makes a scalar variable, as used for the topology, the projection and
  // single times. The name is recorded so that uniqueName() will not hand it to a group later.
  int defineVariable(const std::string& name, nc_type type, std::vector<int> dimensions) {
    int id = -1;
    checkWrite(nc_def_var(nc_, name.c_str(), type, static_cast<int>(dimensions.size()), dimensions.data(), &id),
               "variable " + name);
    names_.insert(name);
    return id;
  }

  // The length is passed along, so the value needs no terminating NUL.
  void text(int variable, const char* name, std::string_view value) {
    checkWrite(nc_put_att_text(nc_, variable, name, value.size(), value.data()), std::string("attribute ") + name);
  }
  void integer(int variable, const char* name, int value) {
    checkWrite(nc_put_att_int(nc_, variable, name, NC_INT, 1, &value), std::string("attribute ") + name);
  }

  // Cleans the name, then adds _2, _3 and so on until it is free, and reserves it at once. Two
  // groups called "depth" become "depth" and "depth_2"; a group called "a/b" becomes "a_b".
  std::string uniqueName(std::string wanted) {
    wanted = variableName(wanted);
    std::string name = wanted;
    for (int n = 2; names_.count(name); ++n) name = wanted + "_" + std::to_string(n);
    names_.insert(name);
    return name;
  }

  // Creates everything that has a name. The mesh variables come before the groups, so a group
  // whose name clashes with one of them is the one that gets a suffix.
  void define() {
    text(NC_GLOBAL, "Conventions", "CF-1.9 UGRID-1.0");
    // Conventions is left out because the line above has just set it, and a value from the
    // metadata would replace it. Names that begin with an underscore are kept for the NetCDF
    // library and its conventions.
    for (const auto& [key, value] : mesh_.metadata.entries())
      if (key != "Conventions" && !key.empty() && key[0] != '_') textOrWarn(NC_GLOBAL, key, value);

    const std::string& m = name_;
    nodesDimension_ = defineDimension(m + "_nNodes", static_cast<std::size_t>(mesh_.vertexCount()));
    if (mesh_.edgeCount() > 0 || edgeData_ || !twoDimensional_)
      edgesDimension_ = defineDimension(m + "_nEdges", static_cast<std::size_t>(mesh_.edgeCount()));
    if (twoDimensional_) {
      facesDimension_ = defineDimension(m + "_nFaces", static_cast<std::size_t>(mesh_.faceCount()));
      // The table has at least 3 columns, also for a mesh without faces, where a length of 0 would
      // make the dimension unlimited. putGeometry() works out its row width with the same
      // expression, and the two must agree.
      maxFaceNodesDimension_ =
          defineDimension(m + "_nMax_face_nodes", static_cast<std::size_t>(std::max(mesh_.largestFace(), 3)));
    }
    // The column dimension of the edge table; it is needed only when there is an edge dimension.
    if (edgesDimension_ >= 0) twoDimension_ = defineDimension("two", 2);

    if (!mesh_.projection.empty()) {
      crs_ = defineVariable("projected_coordinate_system", NC_INT, {});
      const std::optional<long long> code = epsgCode(mesh_.projection);
      // epsg is 0 when the projection is not an EPSG code or its number does not fit an int. In
      // the latter case EPSG_code below still carries the full text.
      integer(crs_, "epsg", code && *code <= std::numeric_limits<int>::max() ? static_cast<int>(*code) : 0);
      if (code) {
        text(crs_, "EPSG_code", mesh_.projection);
      } else {
        // WKT nests its parts in square brackets and PROJ strings have none, so a bracket decides
        // which attribute takes the text.
        const bool wkt = mesh_.projection.find('[') != std::string::npos;
        text(crs_, wkt ? "crs_wkt" : "proj4_params", mesh_.projection);
      }
    }

    topology_ = defineVariable(m, NC_INT, {});
    text(topology_, "cf_role", "mesh_topology");
    text(topology_, "long_name", twoDimensional_ ? "Topology data of 2D mesh" : "Topology data of 1D network");
    integer(topology_, "topology_dimension", twoDimensional_ ? 2 : 1);
    text(topology_, "node_dimension", m + "_nNodes");
    if (edgesDimension_ >= 0) {
      text(topology_, "edge_dimension", m + "_nEdges");
      text(topology_, "edge_node_connectivity", m + "_edge_nodes");
    }
    if (twoDimensional_) {
      text(topology_, "face_dimension", m + "_nFaces");
      text(topology_, "max_face_nodes_dimension", m + "_nMax_face_nodes");
      text(topology_, "face_node_connectivity", m + "_face_nodes");
    }
    // The z column is written only if some node needs it. The scan stops at the first z that is
    // not +0.0; signbit also catches -0.0, which compares equal to 0 but would come back as +0.0
    // if the column were left out. Coordinates lie as x, y, z per node, so the z of node 2 is
    // xyz[8].
    writeZ_ = false;
    const kivo::FillVector<double>& xyz = mesh_.geometry().vertices;
    for (int i = 0; i < mesh_.vertexCount() && !writeZ_; ++i) {
      const double z = xyz[3 * static_cast<std::size_t>(i) + 2];
      writeZ_ = z != 0.0 || std::signbit(z);
    }
    text(topology_, "node_coordinates", m + "_node_x " + m + "_node_y" + (writeZ_ ? " " + m + "_node_z" : ""));

    // Changes only the standard names and units of x and y; the coordinate values are written as
    // they are in the mesh.
    const bool geographic = isGeographic(mesh_.projection);
    for (int axis = 0; axis < (writeZ_ ? 3 : 2); ++axis) {
      const std::string name = m + "_node_" + "xyz"[axis];
      coordinates_[axis] = defineVariable(name, NC_DOUBLE, {nodesDimension_});
      if (axis == 2) {
        text(coordinates_[axis], "standard_name", "altitude");
        text(coordinates_[axis], "long_name", "z-coordinate of mesh nodes");
      } else {
        text(coordinates_[axis], "standard_name",
             geographic ? (axis == 0 ? "longitude" : "latitude")
                        : (axis == 0 ? "projection_x_coordinate" : "projection_y_coordinate"));
        text(coordinates_[axis], "long_name", axis == 0 ? "x-coordinate of mesh nodes" : "y-coordinate of mesh nodes");
        if (geographic) text(coordinates_[axis], "units", axis == 0 ? "degrees_east" : "degrees_north");
      }
      text(coordinates_[axis], "mesh", m);
      text(coordinates_[axis], "location", "node");
      if (crs_ >= 0) text(coordinates_[axis], "grid_mapping", "projected_coordinate_system");
    }
    if (twoDimensional_) {
      faceNodes_ = defineVariable(m + "_face_nodes", NC_INT, {facesDimension_, maxFaceNodesDimension_});
      text(faceNodes_, "cf_role", "face_node_connectivity");
      text(faceNodes_, "long_name", "Vertex nodes of mesh faces (counterclockwise)");
      // Node numbers go out as the mesh holds them, counted from 0, so putGeometry() needs no
      // shift.
      integer(faceNodes_, "start_index", 0);
      // Must equal the value with which putGeometry() pads rows of faces that have fewer nodes
      // than the table has columns.
      integer(faceNodes_, "_FillValue", -1);
    }
    if (edgesDimension_ >= 0) {
      edgeNodes_ = defineVariable(m + "_edge_nodes", NC_INT, {edgesDimension_, twoDimension_});
      text(edgeNodes_, "cf_role", "edge_node_connectivity");
      text(edgeNodes_, "long_name", "Vertex nodes of mesh edges");
      integer(edgeNodes_, "start_index", 0);
    }
    for (const KIVO_DatasetGroup* group : groups_) defineGroup(*group);
  }

  // For metadata that comes with the mesh or a group: a key NetCDF refuses as a name costs a
  // warning and that one attribute, not the whole save. Other errors still go through
  // checkWrite().
  void textOrWarn(int variable, const std::string& key, const std::string& value) {
    const int code = nc_put_att_text(nc_, variable, key.c_str(), value.size(), value.data());
    if (code == NC_EBADNAME || code == NC_ENAMEINUSE)
      warn(Warn_InvalidElements, "metadata key \"" + key + "\" cannot be a NetCDF attribute name; not written");
    else checkWrite(code, "attribute " + key);
  }

  // The time dimension of a group: shared with the groups that have the same
  // steps and reference time.
  int timeDimension(const KIVO_DatasetGroup& group) {
    // Looks for an axis with the same reference time and the same hours before making a new one.
    // Hours are compared by their bits, so NaN matches an identical NaN while 0.0 and -0.0 count
    // as different. The test for an empty list keeps memcmp away from a vector that may have no
    // storage.
    std::vector<double> hours;
    for (const auto& dataset : group.datasets) hours.push_back(dataset->time);
    for (const TimeAxis& axis : axes_)
      if (axis.referenceTime == group.referenceTime && axis.hours.size() == hours.size() &&
          (hours.empty() || std::memcmp(axis.hours.data(), hours.data(), hours.size() * sizeof(double)) == 0))
        return axis.dimension;
    TimeAxis axis;
    // The first axis is "time", the next "time1", then "time2"; uniqueName() adds a suffix if a
    // group already has that name.
    const std::string name = axes_.empty() ? uniqueName("time") : uniqueName("time" + std::to_string(axes_.size()));
    axis.dimension = defineDimension(name, NC_UNLIMITED);
    // Variable and dimension share a name, which makes this the coordinate variable of the
    // dimension.
    axis.variable = defineVariable(name, NC_DOUBLE, {axis.dimension});
    names_.insert(name);
    defineTimeAttributes(axis.variable, group.referenceTime);
    // The hours are kept for two uses: matching later groups, and putData(), which writes them
    // once the definitions are closed.
    axis.hours = std::move(hours);
    axis.referenceTime = group.referenceTime;
    axes_.push_back(std::move(axis));
    return axes_.back().dimension;
  }

  void defineTimeAttributes(int variable, std::string reference) {
    // Turns the ISO form into the one used in CF units: "2020-01-01T00:00:00" gives "hours since
    // 2020-01-01 00:00:00". Without a reference the unit is plain "hours", and no calendar is
    // written.
    std::replace(reference.begin(), reference.end(), 'T', ' ');
    text(variable, "units", reference.empty() ? "hours" : "hours since " + reference);
    text(variable, "standard_name", "time");
    text(variable, "long_name", "time");
    text(variable, "axis", "T");
    if (!reference.empty()) text(variable, "calendar", "proleptic_gregorian");
  }

  // Gives -1 if the dimension was not defined. The default case means edges, since the constructor
  // has dropped the groups on volumes. elementCount() must map locations the same way, or the data
  // would not fit the variables.
  int elementDimension(KIVO_DataLocation location) const {
    switch (location) {
    case DataOnVertices: return nodesDimension_;
    case DataOnFaces: return facesDimension_;
    default: return edgesDimension_;
    }
  }

  std::size_t elementCount(KIVO_DataLocation location) const {
    switch (location) {
    case DataOnVertices: return static_cast<std::size_t>(mesh_.vertexCount());
    case DataOnFaces: return static_cast<std::size_t>(mesh_.faceCount());
    default: return static_cast<std::size_t>(mesh_.edgeCount());
    }
  }

  // Creates the variables of one group, one per component, and records their ids for putData(). A
  // group that returns early is not added to defined_, so no data is written for it.
  void defineGroup(const KIVO_DatasetGroup& group) {
    GroupVariables defined{&group, {-1, -1}, false, -1};
    // A group with no steps or several gets a time dimension; one with a single step gets it only
    // if its file had a time axis. A group that is not temporal therefore has exactly one dataset,
    // which the uses of datasets[0] rely on.
    defined.temporal = group.datasets.size() != 1 || group.timeAxisInFile;
    std::vector<int> dimensions{elementDimension(group.location)};
    if (dimensions[0] < 0) {
      warn(Warn_InvalidElements, "group " + group.name + " has no elements to lie on; not written");
      return;
    }
    // Time goes first, as the slowest-varying dimension. This comes after the check above so that
    // a skipped group does not leave a time axis behind.
    if (defined.temporal) dimensions.insert(dimensions.begin(), timeDimension(group));
    // The chunk length along the elements. It is at least 1, as a chunk length of 0 is not
    // allowed, and at most 2^26 values, which is 512 MiB of doubles and keeps a chunk below HDF5's
    // limit of 4 GiB.
    const std::size_t elements =
        std::max<std::size_t>(1, std::min<std::size_t>(elementCount(group.location), 1u << 26));
    const std::string locationText = group.location == DataOnVertices ? "node"
                                     : group.location == DataOnFaces  ? "face"
                                                                      : "edge";
    const std::string* standardName = group.metadata.find("standard_name");
    // A one-step group at another time than 0, or with a reference time, keeps
    // them in a scalar time coordinate.
    std::string scalarTime;
    if (!defined.temporal &&
        (group.datasets[0]->time != 0.0 || std::signbit(group.datasets[0]->time) || !group.referenceTime.empty())) {
      // Reserved before the data variables are named, so a group called "depth" gets "depth_time"
      // unless that is taken.
      scalarTime = uniqueName(group.name + "_time");
      defined.scalarTime = defineVariable(scalarTime, NC_DOUBLE, {});
      defineTimeAttributes(defined.scalarTime, group.referenceTime);
    }
    for (int component = 0; component < group.components(); ++component) {
      const std::string name = uniqueName(group.scalar ? group.name : group.name + (component == 0 ? "_x" : "_y"));
      const int id = defineVariable(name, NC_DOUBLE, dimensions);
      // One length per dimension, in the same order as `dimensions`: {1, elements} with time,
      // {elements} without.
      std::vector<std::size_t> chunks;
      if (defined.temporal) chunks.push_back(1);
      chunks.push_back(elements);
      checkWrite(nc_def_var_chunking(nc_, id, NC_CHUNKED, chunks.data()), "chunks of " + name);
      // The arguments after the id are shuffle off, deflate on, level 1.
      checkWrite(nc_def_var_deflate(nc_, id, 0, 1, 1), "compression of " + name);
      // The same NaN that putData() stores for inactive faces, so readers see these as missing.
      // The attribute has to have the type of its variable, hence NC_DOUBLE.
      const double fill = std::numeric_limits<double>::quiet_NaN();
      checkWrite(nc_put_att_double(nc_, id, "_FillValue", NC_DOUBLE, 1, &fill), "fill value of " + name);
      text(id, "mesh", name_);
      text(id, "location", locationText);
      // Node groups name the node coordinates, and a scalar time is added after them, for instance
      // "mesh2d_node_x mesh2d_node_y depth_time". Face and edge groups have the attribute only if
      // they have a scalar time.
      std::string coordinates = group.location == DataOnVertices ? name_ + "_node_x " + name_ + "_node_y" : "";
      if (!scalarTime.empty()) coordinates += (coordinates.empty() ? "" : " ") + scalarTime;
      if (!coordinates.empty()) text(id, "coordinates", coordinates);
      if (crs_ >= 0) text(id, "grid_mapping", "projected_coordinate_system");
      // Copies the group's own metadata, except the attributes set above: a stale value read from
      // another file would replace the one that fits this mesh.
      for (const auto& [key, value] : group.metadata.entries()) {
        if (key.empty() || key[0] == '_' || key == "mesh" || key == "location" || key == "coordinates" ||
            key == "grid_mapping")
          continue;
        // The name of the whole vector would be wrong on a single component, so each gets its own
        // form, and an empty name is dropped.
        if (key == "standard_name" && !group.scalar) {
          if (standardName && !standardName->empty())
            text(id, "standard_name", componentStandardName(*standardName, component == 0 ? 'x' : 'y'));
          continue;
        }
        textOrWarn(id, key, value);
      }
      defined.variables[component] = id;
    }
    defined_.push_back(defined);
  }

  // Fills the variables that describe the mesh. Empty tables are skipped, as there is nothing to
  // write.
  void putGeometry() {
    const std::size_t vertices = static_cast<std::size_t>(mesh_.vertexCount());
    std::vector<double> column(vertices);
    const kivo::FillVector<double>& xyz = mesh_.geometry().vertices;
    for (int axis = 0; axis < (writeZ_ ? 3 : 2); ++axis) {
      // Picks one axis out of the interleaved coordinates, since each axis is a variable of its
      // own.
      for (std::size_t i = 0; i < vertices; ++i) column[i] = xyz[3 * i + static_cast<std::size_t>(axis)];
      if (vertices > 0) checkWrite(nc_put_var_double(nc_, coordinates_[axis], column.data()), "node coordinates");
    }
    const int zero = 0;
    // The topology and projection variables carry their meaning in their attributes; the 0 is only
    // there to give them a value.
    checkWrite(nc_put_var_int(nc_, topology_, &zero), "the mesh variable");
    if (crs_ >= 0) checkWrite(nc_put_var_int(nc_, crs_, &zero), "the projection variable");
    if (faceNodes_ >= 0 && mesh_.faceCount() > 0) {
      const std::size_t width = static_cast<std::size_t>(std::max(mesh_.largestFace(), 3));
      const kivo::GeometryVectors& geometry = mesh_.geometry();
      // Row by row, starting out as all -1, the _FillValue. With a width of 4, a triangle of nodes
      // 5, 6, 7 becomes 5, 6, 7, -1, and a quad fills its row.
      std::vector<int> table(static_cast<std::size_t>(mesh_.faceCount()) * width, -1);
      for (int face = 0; face < mesh_.faceCount(); ++face) {
        const int begin = geometry.faceOffsets[static_cast<std::size_t>(face)];
        const int size = mesh_.faceSize(face);
        std::copy_n(geometry.faceIndices.data() + begin, size, table.data() + static_cast<std::size_t>(face) * width);
      }
      checkWrite(nc_put_var_int(nc_, faceNodes_, table.data()), "face nodes");
    }
    if (edgeNodes_ >= 0 && mesh_.edgeCount() > 0) {
      const kivo::GeometryVectors& geometry = mesh_.geometry();
      // Each edge takes two neighbouring entries, start then end, which is the row layout of
      // (edges, two).
      std::vector<int> table(2 * static_cast<std::size_t>(mesh_.edgeCount()));
      for (std::size_t i = 0; i < static_cast<std::size_t>(mesh_.edgeCount()); ++i) {
        table[2 * i] = geometry.edgeStarts[i];
        table[2 * i + 1] = geometry.edgeEnds[i];
      }
      const std::size_t start[2] = {0, 0}, count[2] = {static_cast<std::size_t>(mesh_.edgeCount()), 2};
      checkWrite(nc_put_vara_int(nc_, edgeNodes_, start, count, table.data()), "edge nodes");
    }
  }

  // Writes the times first, then each group one step and one component at a time, so the buffer
  // holds a single component of a single step.
  void putData() {
    for (const TimeAxis& axis : axes_) {
      // The time dimension is unlimited and still has length 0, so the count has to be given:
      // writing this many hours is what makes it grow.
      const std::size_t start = 0, count = axis.hours.size();
      if (count > 0) checkWrite(nc_put_vara_double(nc_, axis.variable, &start, &count, axis.hours.data()), "times");
    }
    for (const GroupVariables& defined : defined_) {
      const KIVO_DatasetGroup& group = *defined.group;
      if (defined.scalarTime >= 0)
        checkWrite(nc_put_var_double(nc_, defined.scalarTime, &group.datasets[0]->time), "time of " + group.name);
      const std::size_t elements = elementCount(group.location);
      const int components = group.components();
      std::vector<double> step(elements);
      for (std::size_t index = 0; index < group.datasets.size(); ++index) {
        KIVO_Dataset& dataset = *group.datasets[index];
        // Values may not be in memory yet, so each step is loaded when its turn comes. If that
        // fails the whole save fails, rather than leaving a gap in the file.
        if (!dataset.ensureLoaded()) fail(Err_FailToWriteToDisk, "group " + group.name + ": " + KIVO_LastMessage());
        // The loop below indexes `values` without further checks, so the size must match exactly:
        // a vector group on 100 faces needs 200 values.
        if (dataset.values.size() != elements * static_cast<std::size_t>(components))
          fail(Err_FailToWriteToDisk, "group " + group.name + " has " + std::to_string(dataset.values.size()) +
                                          " values where the mesh has " + std::to_string(elements) + " elements");
        // Activity flags apply to faces only, and only if there is one for every face; otherwise
        // all values are written as they are.
        const bool flags = group.location == DataOnFaces && dataset.active.size() >= elements;
        for (int component = 0; component < components; ++component) {
          // Components lie interleaved in `values`: for a vector, component 1 of element 3 is at
          // index 3 * 2 + 1 = 7. An inactive face becomes NaN in every component.
          for (std::size_t i = 0; i < elements; ++i)
            step[i] =
                flags && !dataset.active[i]
                    ? std::numeric_limits<double>::quiet_NaN()
                    : dataset.values[i * static_cast<std::size_t>(components) + static_cast<std::size_t>(component)];
          if (elements == 0) continue;
          const int id = defined.variables[component];
          if (defined.temporal) {
            // Writes one row along time; the start index of the step is what places it.
            const std::size_t start[2] = {index, 0}, count[2] = {1, elements};
            checkWrite(nc_put_vara_double(nc_, id, start, count, step.data()), "values of " + group.name);
          } else {
            checkWrite(nc_put_var_double(nc_, id, step.data()), "values of " + group.name);
          }
        }
      }
    }
  }

  // One time dimension with its coordinate variable, shared by the groups whose steps and
  // reference time match.
  struct TimeAxis {
    int dimension = -1, variable = -1;
    std::vector<double> hours;
    std::string referenceTime;
  };
  // Links a group to the variables that defineGroup() made for it. The group belongs to the mesh.
  struct GroupVariables {
    const KIVO_DatasetGroup* group;
    // The second id stays -1 for a scalar group, which has a single component.
    int variables[2];
    bool temporal;
    int scalarTime; // -1 when the group has none
  };

  const KIVO_Mesh& mesh_;
  int nc_;
  bool twoDimensional_ = true, edgeData_ = false, writeZ_ = false;
  std::string name_;
  std::vector<const KIVO_DatasetGroup*> groups_;
  // Variable names in use, read by uniqueName() to avoid clashes.
  std::set<std::string> names_;
  // In these ids -1 means "not defined", and the code tests for >= 0 before it uses an optional
  // one.
  int nodesDimension_ = -1, edgesDimension_ = -1, facesDimension_ = -1, maxFaceNodesDimension_ = -1, twoDimension_ = -1;
  int topology_ = -1, crs_ = -1, faceNodes_ = -1, edgeNodes_ = -1;
  int coordinates_[3] = {-1, -1, -1};
  std::vector<TimeAxis> axes_;
  std::vector<GroupVariables> defined_;
};

} // namespace

namespace {

// An image of a file that libnetcdf fills and hands back (NC_memio): the
// memory is malloc'ed, and libnetcdf may grow it.
struct MemoryImage {
  // Empty at first, and again while libnetcdf holds the memory; free() accepts the null pointer.
  // Copying is barred because two owners would free the same block.
  NC_memio image{};
  MemoryImage() = default;
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;
  ~MemoryImage() { std::free(image.memory); }
};

// Closes an HDF5 id at the end of its scope, with the closer that suits its kind. A negative id
// marks a failed call and is not closed.
struct Hdf5Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  Hdf5Handle(hid_t handle, herr_t (*closer)(hid_t)) : id(handle), close(closer) {}
  Hdf5Handle(const Hdf5Handle&) = delete;
  Hdf5Handle& operator=(const Hdf5Handle&) = delete;
  ~Hdf5Handle() {
    if (id >= 0) close(id);
  }
};

// An empty HDF5 file in memory whose root group keeps the creation order of
// its links and attributes, as libnetcdf's own files do, and no times. (libnetcdf's
// nc_create_mem makes one that lists variables by name.)
void makeEmptyImage(MemoryImage& empty) {
  Hdf5Handle access{H5Pcreate(H5P_FILE_ACCESS), H5Pclose}, creation{H5Pcreate(H5P_FILE_CREATE), H5Pclose};
  const unsigned order = H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED;
  // The core driver keeps the file in memory and grows it in steps of 64 KiB; the last argument,
  // 0, means that nothing is written to disk on closing.
  if (access.id < 0 || creation.id < 0 || H5Pset_fapl_core(access.id, std::size_t{1} << 16, 0) < 0 ||
      H5Pset_libver_bounds(access.id, H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST) < 0 ||
      H5Pset_link_creation_order(creation.id, order) < 0 || H5Pset_attr_creation_order(creation.id, order) < 0 ||
      H5Pset_obj_track_times(creation.id, false) < 0) // the same mesh gives the same bytes
    fail(Err_FailToWriteToDisk, "cannot set up an HDF5 file in memory");
  // The name is only a label, as no file is created under it. Being declared last, the file is
  // closed before the property lists.
  Hdf5Handle file{H5Fcreate("kivo-image", H5F_ACC_TRUNC, creation.id, access.id), H5Fclose};
  // The flush brings the image up to date before it is copied out below.
  if (file.id < 0 || H5Fflush(file.id, H5F_SCOPE_GLOBAL) < 0)
    fail(Err_FailToWriteToDisk, "cannot make an HDF5 file in memory");
  // Called without a buffer, this only reports the size; the second call does the copying and must
  // arrive at the same number.
  const ssize_t size = H5Fget_file_image(file.id, nullptr, 0);
  if (size <= 0) fail(Err_FailToWriteToDisk, "cannot make an HDF5 file in memory");
  // Must come from malloc, because libnetcdf may realloc the block and MemoryImage releases it
  // with free().
  empty.image.memory = std::malloc(static_cast<std::size_t>(size));
  if (!empty.image.memory) fail(Err_FailToWriteToDisk, "out of memory for an HDF5 file");
  empty.image.size = static_cast<std::size_t>(size);
  if (H5Fget_file_image(file.id, empty.image.memory, empty.image.size) != size)
    fail(Err_FailToWriteToDisk, "cannot make an HDF5 file in memory");
}

// The file's bytes: the image may run on past the end HDF5 recorded.
std::size_t builtSize(const NC_memio& image) {
  // Uses the recorded end only if it lies inside the image. With an image of 1000 bytes, an end of
  // 900 gives 900, while a missing end or one of 1200 gives 1000.
  const std::string_view bytes(static_cast<const char*>(image.memory), image.size);
  const std::optional<std::uint64_t> end = layout::hdf5End(bytes);
  return end && *end < image.size ? static_cast<std::size_t>(*end) : image.size;
}

} // namespace

// The file is built in memory and written by the atomic writer, as the other
// drivers' files are (unnamed until complete where the file system allows): a
// killed save leaves nothing behind, and no write can fail inside libnetcdf,
// whose abort of a file whose write failed crashes inside HDF5.
void writeMesh(const KIVO_Mesh& mesh, const std::string& path) {
  // The caller keeps the values read from the file being replaced loaded.
  AtomicFile target(path);
  // Declared outside the block below so that the finished image outlives the lock, which is then
  // not held during the disk write.
  MemoryImage built;
  {
    // Held from the first HDF5 call until the file is closed: makeEmptyImage() calls HDF5
    // directly, the library libnetcdf itself works through.
    NetcdfLock lock(netcdfMutex());
    makeEmptyImage(built);
    int nc = -1;
    // libnetcdf takes the memory over: it is in `built` again once closed.
    NC_memio start = built.image;
    // Gives up ownership before the open; otherwise an exception would make `built` free memory
    // that libnetcdf is using.
    built.image = NC_memio{};
    checkWrite(nc_open_memio("kivo-image", NC_WRITE, &start, &nc), "cannot create " + path);
    try {
      // An opened file starts in data mode, while Writer begins with definitions.
      checkWrite(nc_redef(nc), "cannot define " + path);
      Writer(mesh, nc).write();
    } catch (...) {
      // Drops the open file and its id before the error goes on to the caller. `built` is still
      // empty here, so nothing is freed twice.
      nc_abort(nc);
      throw;
    }
    checkWrite(nc_close_memio(nc, &built.image), "cannot write " + path);
  }
  // Reached only with a complete, closed image. Any earlier error leaves by exception before
  // commit(), so the target is not committed.
  target.write(built.image.memory, builtSize(built.image));
  target.commit();
}

} // namespace kivo::ugrid
