const titles: Record<string, string> = {
  forwarder: '无法监听服务端口',
  caddy: '无法启动本地转发服务',
  hosts: 'hosts 文件操作失败',
  proxy: '设置系统代理失败',
  dns: '启动 DNS 重定向失败',
  loopback_alias: '无法配置 macOS 回环监听地址',
}

export const defaultFailureText = '该操作会影响服务正常运行，请检查系统权限、端口占用和实时日志后重试。'

export function failureTitle(component: string | undefined): string {
  return (component && Object.hasOwn(titles, component) ? titles[component] : '') || '服务操作失败'
}
