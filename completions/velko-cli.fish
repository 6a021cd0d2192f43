# fish completion for velko-cli.

# The command word: the first word that is neither an option nor an option's value; every
# "--name" but the switches takes the next word as its value.
function __velko_cli_command
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for word in $words
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case --no-idle-trim --no-cursor --json --help --keys --until-stopped
            case -o '--*'
                set skip 1
            case '*'
                echo $word
                return 0
        end
    end
    return 1
end

function __velko_cli_using
    set -l command (__velko_cli_command)
    and contains -- $command $argv
end

# The library's recordings: short id, described by the rest of its `velko-cli list` line.
function __velko_cli_ids
    command velko-cli list 2>/dev/null | string replace -r '^(\S+)  (.*)$' '$1\t$2'
end

# Movies and folders under the token being completed.
function __velko_cli_movies
    set -l pattern '\.(mov|mp4|m4v|mkv|webm|avi|mpg|mpeg|ts|mts|m2ts|flv|wmv|ogv|3gp|gif)$'
    for path in (commandline -ct)*
        if test -d $path
            echo $path/
        else if string match -qri -- $pattern $path
            echo $path
        end
    end
end

complete -c velko-cli -f
set -l no_command 'not __velko_cli_command >/dev/null'
complete -c velko-cli -n $no_command -a convert -d '视频转 GIF / MP4 / APNG / WebP'
complete -c velko-cli -n $no_command -a record -d '录制区域或窗口，录完导出'
complete -c velko-cli -n $no_command -a list -d '列出所有录制'
complete -c velko-cli -n $no_command -a info -d '打印工程 JSON'
complete -c velko-cli -n $no_command -a edit -d '修改工程'
complete -c velko-cli -n $no_command -a export -d '按工程设置导出'
complete -c velko-cli -n $no_command -a rm -d '把录制移到废纸篓'
complete -c velko-cli -n $no_command -l help -d '打印用法'
complete -c velko-cli -n $no_command -l version -d '打印版本号'

complete -c velko-cli -n '__velko_cli_using convert' -k -a '(__velko_cli_movies)'
complete -c velko-cli -n '__velko_cli_using info edit export rm' -a '(__velko_cli_ids)'

complete -c velko-cli -n '__velko_cli_using list' -l json -d '每个录制一行 JSON'

complete -c velko-cli -n '__velko_cli_using record' -l region -x -a pick -d '录制这个矩形：x,y,宽,高（点），或 pick 用鼠标拖出'
complete -c velko-cli -n '__velko_cli_using record' -l window -x -a pick -d '录制这个窗口（窗口号，或 pick 用鼠标点选）'
complete -c velko-cli -n '__velko_cli_using record' -l duration -x -d '录制秒数（默认 5）'
complete -c velko-cli -n '__velko_cli_using record' -l until-stopped -d '录到按 Enter 或 q 为止'
complete -c velko-cli -n '__velko_cli_using record' -l delay -x -d '倒数这么多秒再开始'
complete -c velko-cli -n '__velko_cli_using record' -l keys -d '同时记录按键'

set -l exporting '__velko_cli_using convert record edit export'
complete -c velko-cli -n '__velko_cli_using convert record export' -s o -r -F -d '输出文件'
complete -c velko-cli -n $exporting -l format -x -a 'gif mp4 apng webp' -d '输出格式'
complete -c velko-cli -n $exporting -l fps -x -d '输出帧率（1-60，默认 15）'
complete -c velko-cli -n $exporting -l width -x -d '输出宽度（像素）'
complete -c velko-cli -n $exporting -l scale -x -d '相对录制尺寸的倍数（0.1-4，默认 1）'
complete -c velko-cli -n $exporting -l quality -x -a '0.5 0.8 1' -d '画质（0-1，默认 0.8）'
complete -c velko-cli -n $exporting -l max-size -x -a '500kB 2MB 5MB 10MB' -d 'GIF / WebP 字节上限'
complete -c velko-cli -n $exporting -l loop -x -a 'forward reverse pingpong' -d '播放方式'
complete -c velko-cli -n $exporting -l speed -x -d '播放速度（0.25-4，默认 1）'
complete -c velko-cli -n $exporting -l trim -x -d '只导出这一段：起,止（秒）'
complete -c velko-cli -n $exporting -l no-idle-trim -d '不压缩空闲片段'
complete -c velko-cli -n $exporting -l no-cursor -d '不画光标和点击圈'
complete -c velko-cli -n $exporting -l cursor-scale -x -d '光标大小（0.5-3，默认 1）'
complete -c velko-cli -n $exporting -l patch -x -d '直接给出 EditPatch（JSON）'
