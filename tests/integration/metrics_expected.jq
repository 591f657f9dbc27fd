# The metric samples qxcli metrics must write, made from the JSON results of qxcli's own commands for
# the same state.
# Input (slurped): one object a command, {"adapter": ID, "doc": <qxcli --json output>}.
# Output: one sample line each, in no particular order. As qxcli status, an adapter whose capabilities
# lack "bbu" has no battery.
def esc: tostring | gsub("\\\\"; "\\\\\\\\") | gsub("\""; "\\\"") | gsub("\n"; "\\n");
def labeltext: if . == null then "" else tostring end;
def labels($pairs): "{" + ($pairs | map(.[0] + "=\"" + (.[1] | labeltext | esc) + "\"") | join(",")) + "}";
def sample($name; $pairs; $value): $name + labels($pairs) + " " + ($value | tostring);
def code: if type == "object" then .value else . end;
def bit: if . then 1 else 0 end;

def expected($batteries):
(.adapter | tostring) as $a
| .adapter as $id
| .doc.command as $command
| .doc.result // empty
| if $command == "adapter show" then
    .adapter | sample("qxapi_adapter_info";
      [["adapter", $a], ["model", .model], ["serial", .serial], ["firmware_version", .firmware_version]]; 1)
  elif $command == "adapter sensor" then
    sample("qxapi_adapter_temperature_celsius"; [["adapter", $a]]; .sensor.temperature_c)
  elif $command == "bbu show" and ($batteries | index([$id])) then
    .bbu as $b | [["adapter", $a]] as $l
    | sample("qxapi_battery_ready"; $l; ($b.status.value != 0) | bit),
      sample("qxapi_battery_charge_ratio"; $l; $b.charge_percent / 100),
      sample("qxapi_battery_voltage_volts"; $l; $b.voltage_mv / 1000),
      sample("qxapi_battery_temperature_celsius"; $l; $b.temperature_c),
      sample("qxapi_battery_time_to_empty_seconds"; $l; $b.time_to_empty_h * 3600)
  elif $command == "pd list" then
    .disks[] | . as $d | [["adapter", $a], ["disk", $d.id]] as $l
    | sample("qxapi_disk_info"; $l + [["model", $d.model], ["serial", $d.serial], ["type", $d.type.name],
        ["ssd", $d.ssd], ["dg", $d.dg]]; 1),
      sample("qxapi_disk_size_bytes"; $l; $d.size_kib * 1024),
      (if ($d.online | type) == "boolean" then sample("qxapi_disk_online"; $l; $d.online | bit) else empty end),
      (if ($d.role | type) == "object" then
         ($d.role.name | split(", ")) as $has
         | ("free", "member", "global spare", "DG spare", "unusable", "encryption mismatch", "not reported")
         | . as $r | sample("qxapi_disk_role"; $l + [["role", $r]]; $has | index([$r]) != null | bit)
       else empty end),
      (if ($d.activity | type) == "object" and $d.activity.value != 0 then
         sample("qxapi_disk_activity_progress_ratio"; $l + [["activity", $d.activity.name]]; $d.progress_percent / 100)
       else empty end)
  elif $command == "pd smart-status" then
    .smart[] | sample("qxapi_disk_smart_threshold_exceeded"; [["adapter", $a], ["disk", .disk]]; .threshold_exceeded | bit)
  elif $command == "vd list" then
    .vds[] | . as $v | [["adapter", $a], ["vd", $v.id]] as $l
    | sample("qxapi_vd_info"; $l + [["name", $v.name], ["raid_level", $v.raid_level.name], ["dg", $v.dg]]; 1),
      sample("qxapi_vd_size_bytes"; $l; $v.size_kib * 1024),
      sample("qxapi_vd_members"; $l; $v.members),
      ((["normal", "degraded", "rebuilding", "offline"] | if index([$v.status.name]) then . else . + [$v.status.name] end)[]
       | . as $s | sample("qxapi_vd_status"; $l + [["status", $s]]; ($s == $v.status.name) | bit)),
      (if $v.activity.value != 0 then
         sample("qxapi_vd_activity_progress_ratio";
           $l + [["activity", $v.activity.name], ["state", $v.activity_state.name]]; $v.progress_percent / 100)
       else empty end)
  elif $command == "dg list" then
    .dgs[] | . as $g | [["adapter", $a], ["dg", $g.id]] as $l
    | sample("qxapi_dg_info"; $l + [["name", $g.name], ["raid_level", $g.raid_level.name]]; 1),
      sample("qxapi_dg_size_bytes"; $l; $g.total_kib * 1024),
      sample("qxapi_dg_free_bytes"; $l; $g.remaining_kib * 1024),
      sample("qxapi_dg_status"; $l; $g.status | code),
      sample("qxapi_dg_activity"; $l; $g.activity | code)
  elif $command == "enclosure elements" then
    .elements[] | . as $e
    | [["adapter", $a], ["enclosure", $e.enclosure], ["subenclosure", $e.subenclosure], ["element_type", $e.type.name],
       ["index", $e.index]] as $l
    | sample("qxapi_enclosure_element_status"; $l; $e.status.value),
      ($e.details // {} | if type == "object" then . else {} end
       | (if has("rpm") then sample("qxapi_enclosure_fan_speed_rpm"; $l; .rpm) else empty end),
         (if has("celsius") then sample("qxapi_enclosure_temperature_celsius"; $l; .celsius) else empty end),
         (if has("volts") then sample("qxapi_enclosure_voltage_volts"; $l; .volts) else empty end))
  else empty end;

. as $all
| [$all[] | select(.doc.command == "adapter show" and (.doc.result.adapter.capabilities // [] | index(["bbu"])))
   | .adapter] as $batteries
| $all[] | expected($batteries)
